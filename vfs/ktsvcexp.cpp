// Exported-service details records and their messages.
#include "vfs/ktsvcexp.h"

#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/ktmap.h"
#include "core/ktstr.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrthread.h"

namespace {

// Keeps the details of an exported service (type, id, name, API path) together with a list of
// messages about it, and can attach such a record to a newly made service node. Messages do not
// change once built, so they are read without a lock, directly or field by field through the RPC
// interface. The record's type, id and path are fixed at construction, while its name and message
// list change under one mutex. Names handed out stay readable after a later rename because old
// texts are kept until the record goes.
class KTSVCExpMessage : public KTObjImpl<IKTExportedServiceMessage, IKTRPCSerializable> {
  public:
    // A null description is remembered apart from an empty one, since the string holds "" in both
    // cases and the two are answered differently later.
    KTSVCExpMessage(int32_t code, const char* description, IKTObj* details)
        : code_(code),
          hasDescription_(description != nullptr),
          description_(description ? description : ""),
          details_(KTRef<IKTObj>::retain(details)) {}

    int getifc(unsigned iid, void** out) override {
        // The object has two interface bases at different addresses, so each id needs the cast to
        // its own base; IKTObj is answered through the first, which avoids an ambiguous
        // conversion.
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE)
            return KTObj__answer(static_cast<IKTExportedServiceMessage*>(this), out);
        if (iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    int32_t getCode() override { return code_; }
    int getDescription(char* buffer, int size) override {
        if (!hasDescription_) return ZR_ENOENT;
        return KTStr__copyOut(buffer, size, description_.c_str(), int(description_.size()));
    }
    int getDetails(unsigned iid, void** out) override {
        if (!details_ || !out) return ZR_ENOENT;
        // KTTYPE_ANY hands out the details as they are; any other id is left to the details object
        // to accept or refuse.
        if (iid == KTTYPE_ANY) return KTObj__answer(details_.get(), out);
        return details_->getifc(iid, out);
    }

    const char* getRPCTypeName() override { return "message"; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override {
        // The position in this table is the index the two field getters below switch on, so
        // reordering entries means changing both. The null name ends the table.
        static const KTRPCField fields[] = {{"msgcode", KTTYPE_STRING},
                                            {"description", KTTYPE_STRING},
                                            {"details", KTTYPE_IID_IKTOBJ},
                                            {nullptr, 0}};
        return fields;
    }
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        if (index != 2) return ZR_EINVAL;
        return KTRPCSerializable__getObjectField(kttype, value, details_.get(), KTTYPE_IID_IKTOBJ);
    }
    int getRPCFieldText(int index, char* buffer, int size) override {
        // The code goes out as its unsigned 32-bit value: -6 becomes 4294967290.
        if (index == 0) return KTStr__formatUInt(buffer, size, uint32_t(code_));
        if (index != 1) return ZR_EINVAL;
        if (hasDescription_)
            return KTStr__copyOut(buffer, size, description_.c_str(), int(description_.size()));
        // Without a description the RPC text falls back to the error code's own text, whereas
        // getDescription answers ZR_ENOENT for the same message.
        return KTStr__copyOut(buffer, size, kterrcode__str(code_), -1);
    }

  private:
    ~KTSVCExpMessage() override = default;
    int32_t code_;
    bool hasDescription_;
    std::string description_;
    KTRef<IKTObj> details_;
};

}  // namespace

struct KTSVCExpDetailsState {
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::optional<std::string> apiPath;
    // Every name the record has had; a deque keeps each text where it is while names are added.
    std::deque<std::string> names;
    // Points into the last text added to names, or is null; it owns nothing.
    const char* name = nullptr;                             // the current one, or null
    std::deque<KTRef<IKTExportedServiceMessage>> messages;  // oldest first
};

namespace {

std::optional<std::string> optionalText(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

const char* textOf(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

int KTSVCExpDetails__new(KTSVCExpDetails** out, const char* type, const char* id, const char* name,
                         const char* apiPath) {
    *out = nullptr;
    // Construction cannot return an error, so the record is checked afterwards and an incomplete
    // one is dropped through its reference count.
    KTSVCExpDetails* record = new (std::nothrow) KTSVCExpDetails(type, id, name, apiPath);
    if (!record) return ZR_ENOMEM;
    if (!record->isValid()) {
        record->dnref();
        return ZR_ENOMEM;
    }
    *out = record;
    return 0;
}

KTSVCExpDetails::KTSVCExpDetails(const char* type, const char* id, const char* name,
                                 const char* apiPath) {
    init(type, id, name, apiPath);
}

KTSVCExpDetails::KTSVCExpDetails() {
    init(nullptr, nullptr, nullptr, nullptr);
}

void KTSVCExpDetails::init(const char* type, const char* id, const char* name,
                           const char* apiPath) {
    state_ = new (std::nothrow) KTSVCExpDetailsState();
    // The destructor copes with this early exit, as deleting a null state does nothing.
    if (!state_) return;
    state_->type = optionalText(type);
    state_->id = optionalText(id);
    state_->apiPath = optionalText(apiPath);
    if (name) state_->name = state_->names.emplace_back(name).c_str();
    if (zrmutex__new_named(&mutex_, "ktsvcexp:225") != 0) mutex_ = nullptr;
}

KTSVCExpDetails::~KTSVCExpDetails() {
    delete state_;
    if (mutex_) zrmutex__destroy(mutex_);
}

int KTSVCExpDetails::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTEXPORTEDSERVICE)
        return KTObj__answer(static_cast<IKTExportedService*>(this), out);
    return ZR_ENOENT;
}

const char* KTSVCExpDetails::getType() {
    // Type, id and path are read without the lock because nothing writes them after init.
    return textOf(state_->type);
}
const char* KTSVCExpDetails::getID() {
    return textOf(state_->id);
}
const char* KTSVCExpDetails::getAPIPath() {
    return textOf(state_->apiPath);
}

const char* KTSVCExpDetails::getName() {
    ZRMutexLock lock(mutex_);
    // The pointer is used after the lock is gone. It stays good until the record is destroyed,
    // since setName adds texts and never erases or overwrites one.
    return state_->name;
}

int KTSVCExpDetails::setName(const char* name) {
    ZRMutexLock lock(mutex_);
    // Each non-null name is stored as a new text, even when it equals the current one. Null clears
    // the current name but keeps the earlier texts for callers still holding them.
    state_->name = name ? state_->names.emplace_back(name).c_str() : nullptr;
    return 0;
}

int KTSVCExpDetails::getMessageCount() {
    ZRMutexLock lock(mutex_);
    return int(state_->messages.size());
}

int KTSVCExpDetails::getMessages(IKTIter** out) {
    if (!out) return ZR_EINVAL;
    // Allocated before the lock is taken, which keeps the locked part down to the copying of the
    // list.
    KTRef<KTListIterator> list(new (std::nothrow) KTListIterator(
        nullptr, KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE, KTLISTITER_OWNLIST, nullptr));
    if (!list) return ZR_ENOMEM;
    ZRMutexLock lock(mutex_);
    // The iterator is filled in one locked pass, oldest first, so messages added or removed later
    // do not change what it lists. If an append fails, the partial list is dropped and out is left
    // untouched.
    for (auto& message : state_->messages) {
        const int rc = list->append(message.get());
        if (rc != 0) return rc;
    }
    lock.unlock();
    *out = list.release();
    return 0;
}

int KTSVCExpDetails::removeMessage(int index) {
    // Declared before the lock so that it is destroyed after it: releasing the last reference may
    // run the destructor of the message and its details.
    KTRef<IKTExportedServiceMessage> removed;
    ZRMutexLock lock(mutex_);
    if (index < 0 || size_t(index) >= state_->messages.size()) return ZR_ENOENT;
    removed = std::move(state_->messages[size_t(index)]);
    // Later messages move down by one: after removing index 1 of three, the former index 2 is
    // index 1. An index from an earlier count may therefore name another message.
    state_->messages.erase(state_->messages.begin() + index);
    lock.unlock();
    return 0;  // the message is released here, outside the lock
}

int KTSVCExpDetails::addMessage(int32_t code, const char* description, IKTObj* details) {
    KTRef<IKTExportedServiceMessage> message(new (std::nothrow)
                                                 KTSVCExpMessage(code, description, details));
    if (!message) return ZR_ENOMEM;
    ZRMutexLock lock(mutex_);
    // Appended at the end, which keeps the oldest message at index 0.
    state_->messages.push_back(std::move(message));
    return 0;
}

int KTSVCWebDavDetails__new(KTSVCWebDavDetails** out) {
    *out = new (std::nothrow) KTSVCWebDavDetails();
    return *out ? 0 : ZR_ENOMEM;
}

int KTSVCWebDavDetails__newServiceNode(IKTSVCNode** out, const char* nodeId, IKTHTTPServer* http,
                                       IKTTCPServer* tcp, zrem_s* em, zrtp_s* pool,
                                       const char* serviceUrl, const char* serviceUdp,
                                       const KTSVCNodeSettings& settings) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    KTRef<IKTSVCNode> node;
    int rc = KTSVCNode__new(node.put(), nodeId, http, tcp, em, pool, serviceUrl, serviceUdp,
                            nullptr, nullptr, 0, nullptr, nullptr, 0, settings);
    if (rc != 0) return rc;
    // The node is handed out only once the record is attached. On a failure in either step both
    // local references are dropped and out stays null.
    KTRef<KTSVCWebDavDetails> record;
    rc = KTSVCWebDavDetails__new(record.put());
    if (rc == 0) rc = node->addExportedService(record.get());
    if (rc != 0) return rc;
    *out = node.release();
    return 0;
}

int KTSVCWebDavDetails::getifc(unsigned iid, void** out) {
    // Only the IKTObj id is answered; the exported-service id, which KTSVCExpDetails accepts,
    // gives ZR_ENOENT here.
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTExportedService*>(this), out);
    return ZR_ENOENT;
}
