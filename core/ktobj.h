// ktobj: the base interface of every object that crosses a module, the table of interface,
//   class and value-tag ids, the counting base classes implement, and the holder KTRef.
// Threads: upref and dnref may run on any thread at once (one atomic counter); getifc reads
//   nothing mutable. The last dnref destroys the object on whatever thread drops it.
// Ownership: an object is born with one reference, its creator's. getifc hands out a new
//   reference on the face it stores; the caller drops it with dnref on that face.
// Errors: getifc answers 0, or -3 (ZR_ENOENT) for a face the object lacks (and leaves *out alone).
// Why a reported dnref past zero: an extra drop is a double free waiting to happen; the count
//   is checked on every drop so that it shows in the log (level 1) and stops debug builds.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>

#include "runtime/zrerror.h"
#include "runtime/zrthread.h"

// Id layout: 0x10000000 always; 0x20000000 private face or class id; 0x08000000 concrete
// class; 0x00FF0000 family (0 common, 0x00020000 client tasks, 0x00030000 catalogue and media);
// 0x0000FFFF number in the family. An interface id is also the value tag of an object value.
enum kttype_e : uint32_t {
    KTTYPE_IID_BASE = 0x10000000u,
    KTTYPE_IID_PRIVATE = 0x20000000u,
    KTTYPE_IID_CLASS = 0x08000000u,
    KTTYPE_IID_FAMILY_MASK = 0x00FF0000u,
    KTTYPE_IID_NUMBER_MASK = 0x0000FFFFu,

    // Public interfaces of subsystems 1 to 4.
    KTTYPE_IID_IKTOBJ = 0x10000000u,             // IKTObj
    KTTYPE_IID_IKTMAP = 0x10000001u,             // IKTMap
    KTTYPE_IID_IKTITER = 0x10000002u,            // IKTIter
    KTTYPE_IID_IKTSTREAM = 0x10000003u,          // IKTStream
    KTTYPE_IID_IKTDIAG = 0x10000005u,            // IKTDiag
    KTTYPE_IID_IKTDIAGWEBUI = 0x10000006u,       // IKTDiagWebUI
    KTTYPE_IID_IKTSTR = 0x10000008u,             // IKTStr
    KTTYPE_IID_IKTHTTPCONNPOOL = 0x1000000au,    // IKTHTTPConnPool
    KTTYPE_IID_IKTFILESTREAM = 0x1000000cu,      // IKTFileStream
    KTTYPE_IID_IKTSEEKABLESTREAM = 0x1000000du,  // IKTSeekableStream
    KTTYPE_IID_IKTNAMEDARGUMENT = 0x1000000eu,   // IKTNamedArgument
    KTTYPE_IID_IKTOBJWITHMIMETYPE =
        0x1000000fu,  // IKTObjWithMimeType: a stream that also carries a MIME type
    KTTYPE_IID_IKTRPCSERIALIZABLE = 0x10000011u,     // IKTRPCSerializable
    KTTYPE_IID_IKTHTTPSERVERHANDLER = 0x10000012u,   // IKTHTTPServerHandler
    KTTYPE_IID_IKTRPCARGUMENTVALUE = 0x10000018u,    // IKTRPCArgumentValue
    KTTYPE_IID_IKTHTTPSERVERRESPONSE = 0x10000019u,  // IKTHTTPServerResponse
    KTTYPE_IID_IKTRPCSERVER = 0x1000001au,           // IKTRPCServer
    KTTYPE_IID_IKTWINDOWEDITERATOR = 0x1000001bu,    // IKTWindowedIterator
    KTTYPE_IID_IKTRPCACL = 0x1000001cu,              // IKTRPCACL
    KTTYPE_IID_IKTURI = 0x10000028u,                 // IKTURI
    KTTYPE_IID_IKTURL = 0x10000029u,                 // IKTURL
    KTTYPE_IID_IKTQBURI = 0x1000002bu,               // IKTQBURI
    KTTYPE_IID_IKTTCPSERVER = 0x10000033u,           // IKTTCPServer
    KTTYPE_IID_IKTTCPSERVEREXT = 0x10000034u,        // IKTTCPServerExt
    KTTYPE_IID_IKTHTTPSERVER = 0x10000035u,  // IKTHTTPServer: one face answers this and the Ext id
    KTTYPE_IID_IKTHTTPSERVERCLIENT = 0x10000036u,     // IKTHTTPServerClient
    KTTYPE_IID_IKTHTTPSERVERCLIENTEXT = 0x10000037u,  // IKTHTTPServerClientExt
    KTTYPE_IID_IKTHTTPSERVEREXT = 0x10000038u,        // IKTHTTPServerExt
    KTTYPE_IID_IKTMETADATAFILE = 0x10000043u,         // IKTMetadataFile
    KTTYPE_IID_IKTVFS = 0x10000050u,                  // IKTVFS
    KTTYPE_IID_IKTFILECOPYTRACKER = 0x10000055u,      // IKTFileCopyTracker
    KTTYPE_IID_IKTVFSOPCANCELLER = 0x10000056u,       // IKTVFSOpCanceller
    KTTYPE_IID_IKTVFSADVSEARCHABLE = 0x10000057u,     // IKTVFSAdvSearchable
    KTTYPE_IID_IKTVFSEVENTMANAGER = 0x10000058u,      // IKTVFSEventManager
    KTTYPE_IID_IKTASN1OBJECT = 0x100000dcu,           // IKTASN1Object
    KTTYPE_IID_IKTSNMPMESSAGE = 0x100000ddu,          // IKTSNMPMessage
    KTTYPE_IID_IKTSNMPCLIENT = 0x100000deu,           // IKTSNMPClient
    KTTYPE_IID_KTPROPERTIESPOSIX = 0x10000120u,       // KTPropertiesPOSIX: the store's own face
    KTTYPE_IID_IKTVFS2 = 0x10000200u,                 // IKTVFS2
    KTTYPE_IID_IKTVFSFILE = 0x10000201u,              // IKTVFSFile
    KTTYPE_IID_IKTVFSRESOURCE = 0x10000202u,          // IKTVFSResource

    // Private faces.
    KTTYPE_IID_IKTSTREAMSPACEALLOC = 0x30000005u,  // IKTStreamSpaceAlloc: file streams
    KTTYPE_IID_IKTSOCKETSTREAM = 0x3000000bu,  // IKTSocketStream: HTTP request and response streams
    KTTYPE_IID_IKTVFSSTATEMANAGEMENT = 0x3000000du,  // IKTVFSStateManagement: VFS
    KTTYPE_IID_IKTVFSNOWAITREADS = 0x30000010u,      // IKTVFSNoWaitReads: catalogue VFS
    KTTYPE_IID_IKTVFSFILEOPENER = 0x30000011u,       // IKTVFSFileOpener: catalogue VFS
    KTTYPE_IID_IKTVFSFILEBYTES = 0x30000012u,        // IKTVFSFileBytes: catalogue streams
    KTTYPE_IID_IKTVFSBRIEFLISTER = 0x30000013u,      // IKTVFSBriefLister: catalogue VFS

    // Concrete classes: a class id answers the primary face of that class only.
    KTTYPE_CID_KTMAP = 0x38000002u,           // KTMap
    KTTYPE_CID_KTLISTITERATOR = 0x38000003u,  // KTListIterator
    KTTYPE_CID_KTEMDIAG = 0x3800000au,        // KTEMDiag
    KTTYPE_CID_KTREVHTTPCL = 0x38000012u,     // KTRevHTTPCL
    KTTYPE_CID_KTTPDIAG = 0x38000fffu,  // KTTPDiag: the engine's control RPC object answers it too

    // Ids of the upper subsystems, kept here so that none is reused. Also taken, without a
    // name yet: 0x10000059 (VFS event listener face), 0x1000005a, 0x1000005b, 0x1000005f,
    // 0x10000093, 0x100000a0, 0x100000a1, 0x3000000f (catalogue VFS faces), 0x1000005c,
    // 0x10000094, 0x100000c7 (service multiplexer), 0x100000a2 (folder syncs), 0x100000a3
    // (accounting), 0x100000e0 (media server feature factory), 0x3000000e (remote VFS record),
    // 0x30020100 to 0x30020106 (client tasks), 0x38031000 to 0x3803100a (catalogue classes),
    // 0x38032001 to 0x3803200a (media task and VFS adapter classes).
    KTTYPE_IID_IKTTRANSCODE = 0x10000030u,               // IKTTranscode
    KTTYPE_IID_IKTTRANSCODEIMPL = 0x10000032u,           // IKTTranscodeImpl
    KTTYPE_IID_IKTVFSDBMETA = 0x1000005eu,               // IKTVFSDBMeta
    KTTYPE_IID_IKTEXPORTEDSERVICE = 0x10000091u,         // IKTExportedService
    KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE = 0x10000092u,  // IKTExportedServiceMessage
    KTTYPE_IID_IKTSVCMUXEE = 0x10000093u,                // IKTSVCMuxee
    KTTYPE_IID_IKTVFSBACKGROUNDQUEUE = 0x100000a4u,      // the queue's IKTSVCFeatureFactory face
    KTTYPE_IID_IKTSVCMUXSERVICE = 0x100000dau,           // IKTSVCMuxService
    KTTYPE_IID_IKTSERVICECOMMANDHANDLER = 0x100000dbu,   // IKTServiceCommandHandler
    KTTYPE_IID_IKTMETASERVICE = 0x10000203u,  // IKTMetaService: one face answers this and the next
    KTTYPE_IID_IKTMETAVFSSERVICE = 0x10000204u,  // IKTMetaVFSService

    // Inline value tags (bit 0x40000000): 0x8000 integer, 0x4000 signed, low byte the width
    // in bytes (0 = native int). KTTYPE_ANY appears only in requests.
    KTTYPE_NONE = 0x40000000u,
    KTTYPE_STRING = 0x40000001u,
    KTTYPE_BYTES16 = 0x40000002u,
    KTTYPE_UINT = 0x40008000u,
    KTTYPE_UINT32 = 0x40008004u,
    KTTYPE_UINT64 = 0x40008008u,
    KTTYPE_INT = 0x4000c000u,
    KTTYPE_INT32 = 0x4000c004u,
    KTTYPE_INT64 = 0x4000c008u,
    KTTYPE_ANY = 0xFFFFFFFFu,
};

// True for a tag whose value is an object (counted reference), false for an inline value.
inline bool KTTYPE__isObject(unsigned tag) {
    return (tag & 0x40000000u) == 0;
}

// Life-cycle lines of classes whose life matters for diagnosis (each class names its tag):
// zrlog__print(tag, level, KTOBJ_LOG_CONSTRUCTING, (void*)obj), and so on.
#define KTOBJ_LOG_CONSTRUCTING "@@@@ CONSTRUCTING %p\n"
#define KTOBJ_LOG_SHUTTING_DOWN "@@@@ SHUTTING DOWN %p\n"
#define KTOBJ_LOG_DESTROYING "@@@@ DESTROYING %p\n"

// The base of every interface. Every other interface derives from it and adds its operations.
class IKTObj {
  public:
    // Adds one reference; answers the count after it.
    virtual int32_t upref() = 0;
    // Drops one reference; answers the count after it. At 0 the object destroys itself.
    virtual int32_t dnref() = 0;
    // On success stores the face for `iid` in *out with a new reference and answers 0; else -3
    // (ZR_ENOENT) and *out is not written.
    virtual int getifc(unsigned iid, void** out) = 0;

  protected:
    // Only the last dnref destroys an object (or the owner of one with static storage).
    virtual ~IKTObj() = default;
};

// Logs a dnref that took a count below 0 at level 1 (tag "KTOBJ") and asserts in debug builds.
void ktobj__reportOverDrop(const void* object, int32_t count);

// Reference counting for implementations: derive from KTObjImpl<Face1, Face2, ...>; the first face
// is primary. upref and dnref here override those of every face, so all faces share one count. The
// class writes getifc with KTObj__answer for each face it offers. A class answers exactly its
// listed ids and -3 (ZR_ENOENT) for others (KTPropertiesWIN32 answers -1 (ZR_EUNSPEC) for every id;
// a few classes answer -16 (ZR_EUNSUPP) for ids they do not know, as their headers say).
// Requires: an instance on the stack or inside another object keeps its creator's reference
// until its owner destroys it; only heap objects made with new reach 0 through dnref.
template <class... Faces>
class KTObjImpl : public Faces... {
  public:
    int32_t upref() override { return zratomic__inc(&refCount_); }
    int32_t dnref() override {
        int32_t count = zratomic__dec(&refCount_);
        if (count == 0) {
            destroyAtZero();
        } else if (count < 0) {
            ktobj__reportOverDrop(this, count);
        }
        return count;
    }

    // A new reference, unless the count already reached 0: the object is being destroyed on
    // another thread, and whoever found it in a list must leave it be. For holders of a
    // reference-less pointer whose removal races with the last dnref.
    bool tryUpref() {
        int32_t count = __atomic_load_n(&refCount_, __ATOMIC_SEQ_CST);
        while (count > 0) {
            if (__atomic_compare_exchange_n(&refCount_, &count, count + 1, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST))
                return true;
        }
        return false;
    }

    // The primary face as an IKTObj (with several faces a plain conversion is ambiguous).
    IKTObj* obj() { return static_cast<std::tuple_element_t<0, std::tuple<Faces...>>*>(this); }

    // The count as it stands now; for tests and diagnosis only.
    int32_t TEST_refCount() const { return __atomic_load_n(&refCount_, __ATOMIC_SEQ_CST); }

  protected:
    KTObjImpl() = default;
    KTObjImpl(const KTObjImpl&) = delete;
    KTObjImpl& operator=(const KTObjImpl&) = delete;

    // What the drop to 0 does: free the object. Tests override it to observe over-drops.
    virtual void destroyAtZero() { delete this; }

    volatile int32_t refCount_ = 1;  // changed only by the runtime's atomic calls
};

// getifc helper: hands out `face` with a new reference through `out` (out may be null: then
// only the answer is given and no reference is taken). Answers 0.
template <class Face>
inline int KTObj__answer(Face* face, void** out) {
    if (out) {
        face->upref();
        *out = face;
    }
    return 0;
}

// Holds one reference and drops it when it goes, so that no path leaks or double-drops.
// KTRef<T>(p) adopts a reference the caller already owns; KTRef<T>::retain(p) takes a new one.
template <class T>
class KTRef {
  public:
    KTRef() = default;
    explicit KTRef(T* adopted) : ptr_(adopted) {}
    static KTRef retain(T* ptr) {
        if (ptr) ptr->upref();
        return KTRef(ptr);
    }
    KTRef(const KTRef& other) : ptr_(other.ptr_) {
        if (ptr_) ptr_->upref();
    }
    KTRef(KTRef&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    KTRef& operator=(KTRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~KTRef() { reset(); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Drops the held reference (if any) and adopts `adopted`.
    void reset(T* adopted = nullptr) {
        T* old = ptr_;
        ptr_ = adopted;
        if (old) old->dnref();
    }
    // Gives the reference to the caller, who must drop it.
    [[nodiscard]] T* release() {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    // For factories with an out argument: drops what is held and lends the slot.
    T** put() {
        reset();
        return &ptr_;
    }
    // Asks `obj` for face `iid` (a T) and holds the answer: 0 or the getifc error; on error
    // the holder is empty.
    template <class U>
    int query(U* obj, unsigned iid) {
        reset();
        if (!obj) return ZR_ENOENT;
        void* face = nullptr;
        int rc = obj->getifc(iid, &face);
        if (rc == 0) ptr_ = static_cast<T*>(face);
        return rc;
    }

  private:
    T* ptr_ = nullptr;
};
