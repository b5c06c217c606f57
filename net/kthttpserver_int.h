// kthttpserver_int: the HTTP server's own classes, shared by its files (dispatch in
//   kthttpserver.cpp, head in kthttphead.cpp, body framing in kthttpbody.cpp, the response writer
//   in kthttpresponse.cpp, connection input and output in kthttpconn.cpp). Not for other modules.
// Threads: a Client and its exchange belong to one thread at a time: the event thread while it
//   asks isReady, then the pass's pool thread (or the taker of a released exchange).
// Ownership: as in kthttpserver.h; Request and Response each hold their Client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include "core/kthttpifc.h"
#include "net/kthttpserver.h"
#include "runtime/zrerror.h"
#include "runtime/zrhttpcodec.h"
#include "runtime/zrlog.h"
#include "runtime/zrsocket.h"
#include "runtime/zrthread.h"

namespace kthttp {

extern const char kTag[];
extern const char kServerText[];

enum {
    kArenaSize = 4096,
    kMaxHeaders = 256,
    kPathMax = 4096,
    kBlockSize = 4096,
    kDrainLimit = 32768,  // request body bytes read away after the handler to keep a connection
    // A file answer moves at most kFileCall bytes per sendfile call and, on the event thread, at
    // most kFileTurn per write readiness, so that one fast reader does not hold a loop (and
    // every other connection on it) for tens of milliseconds.
    kFileCall = 2 << 20,
    kFileTurn = 8 << 20,
    kVersion10 = 0x100,
    kVersion11 = 0x101,
    // requestComplete's answer for a loop exchange its handler declined (past every answer of
    // notifyIncomingData, which never returns it).
    kToPool = 2,
    // requestComplete's answer for a request whose "100 Continue" went out and whose small body
    // the event loop gathers before the handler runs (awaitedHandler_).
    kAwaitBody = 3,
};

const char* methodName(int bit);
// The method whose word is exactly text[0..length); 0 when none.
int methodOfWord(const char* text, size_t length);
// The method of a line's first word (followed by one blank), 0 when none.
int methodOf(const char* text, size_t length, size_t* wordLen);
bool parseLength(const char* text, int64_t* out);
bool tokenIs(const char* value, const char* token);
void maskPath(const char* path, char* out, size_t size);
// Replaces in `text` (NUL-terminated, `size` bytes of room) every span that is `secret`, as it
// stands or once percent escapes and '+' are decoded, by "XXXXXXXXXXXX"; the tail is cut to fit.
void maskSecret(char* text, size_t size, std::string_view secret);

class Client;
class Request;
class Response;

// Makes an exchange the calling thread's current one (KTHTTPServer__getCurrentRequest) for the
// scope's life, borrowed: the caller holds its objects meanwhile. The exchange current before
// comes back at the end (what a handler set meanwhile is dropped).
class CurrentScope {
  public:
    CurrentScope(IKTHTTPServerClient* client, IKTHTTPServerRequest* request,
                 IKTHTTPServerResponse* response);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

  private:
    IKTHTTPServerClient* client_;
    IKTHTTPServerRequest* request_;
    IKTHTTPServerResponse* response_;
    bool owned_;
};

class Server : public KTObjImpl<IKTHTTPServerExt> {
  public:
    explicit Server(const KTHTTPServerSettings& settings);
    ~Server() override;
    int getifc(unsigned iid, void** out) override;
    const char* getName() override { return "http"; }
    int probe(const char* bytes, size_t length) override;
    int createClientFromBuffer(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t socket,
                               IKTStream* stream, char* bytes, size_t capacity,
                               size_t length) override;
    int createClient(IKTTCPServerClient** out, IKTTCPServer* server, zrsocket_t socket,
                     const zrsockaddr_s* peer, int peerLength) override;
    int setDefaultHandler(IKTHTTPServerHandler* handler) override;
    int registerHandler(const char* prefix, IKTHTTPServerHandler* handler) override;
    int registerLoopHandler(const char* prefix, IKTHTTPServerHandler* handler) override;
    int unregisterHandler(const char* prefix, IKTHTTPServerHandler* handler) override;
    int setAccessLogLevel(int level) override {
        accessLevel_ = level;
        return 0;
    }
    int newSyntheticClient(zrsocket_t socket, IKTHTTPServerClientExt** client,
                           IKTHTTPServerResponseExt** response) override;

    // The handler of the first registered prefix of path[0..length), else the default; new
    // reference, or null. *onLoop: whether it was registered as a loop handler.
    IKTHTTPServerHandler* lookup(const char* path, size_t length, bool* onLoop);
    // Whether any loop handler is registered (a hint read without the lock).
    bool hasLoopHandlers() const { return loopHandlers_.load(std::memory_order_relaxed) > 0; }
    // A thread about to wait on a client takes a waiter place: false when all are taken (the
    // wait must then fail at once, so that short requests always find a thread).
    bool enterWait();
    void leaveWait();

    int accessLevel_ = ZRLOG_ACCESS;
    const KTHTTPServerSettings settings_;

  private:
    int addEntry(const char* prefix, IKTHTTPServerHandler* handler, bool onLoop);
    struct Entry {
        IKTHTTPServerHandler* handler = nullptr;
        char* prefix = nullptr;
        size_t prefixLen = 0;
        bool onLoop = false;
    };
    std::shared_mutex table_;
    Entry handlers_[64];                       // guarded by table_
    IKTHTTPServerHandler* default_ = nullptr;  // guarded by table_
    std::atomic<int> waiting_{0};
    std::atomic<int> loopHandlers_{0};
};

class Client : public KTObjImpl<IKTHTTPServerClientExt, IKTTCPServerClient> {
  public:
    Client(Server* server, IKTTCPServer* tcp, zrsocket_t sock, IKTStream* stream,
           const zrsockaddr_s* peer, int peerLen);
    ~Client() override;

    int getifc(unsigned iid, void** out) override;
    int getPeerAddress(zrsockaddr_s* address, int* length) override;
    int getLocalAddress(zrsockaddr_s* address, int* length) override;
    int getPeerUid(unsigned* uid) override;
    int setFlags(int value, int mask) override {
        flags_ = (flags_ & ~mask) | (value & mask);
        return flags_;
    }
    int getTimeouts(int* readMs, int* writeMs) override {
        if (readMs) *readMs = readMs_;
        if (writeMs) *writeMs = writeMs_;
        return 0;
    }
    int setTimeouts(int readMs, int writeMs) override;
    int getAccessLogLevel() override { return server_->accessLevel_; }
    int takeSocket(IKTTCPServerExt** server, zrsocket_t* socket) override;
    int releaseHTTPThread(IKTHTTPServerRequestExt** request,
                          IKTHTTPServerResponseExt** response) override;
    int returnHTTPThread() override;
    int hasConnectionDied() override;
    int getServer(IKTHTTPServer** server) override;
    int notifyIncomingData(char* buffer, size_t capacity, size_t* length) override;
    int isReady(const char* buffer, size_t length, int* msDeadline) override;
    int continueOutput() override;

    // Head (kthttphead.cpp).
    // Takes the parsed head into the request state; 0, or the status to answer.
    int takeHead(const char* bytes);
    // Answers status once, for a request that cannot be served, and asks for a drained close.
    int answerError(int status, const char* why);
    void startUnit(size_t held);
    void resetRequest();
    // Request state for a synthetic exchange: "GET / HTTP/1.1".
    void assumeRequest();
    const char* header(const char* name) const;
    int deadlineLeft() const;

    // Dispatch (kthttpserver.cpp).
    // 0 keeps the connection; kToPool (a loop exchange its handler declined) leaves everything
    // as it was before the exchange.
    // kAwaitBody: the request's check passed and its "100 Continue" went out; the body's bytes
    // are at buffer[0..*length) and the loop gathers the rest (awaitedHandler_).
    int requestComplete(char* buffer, size_t capacity, size_t* length);
    // The body of the request just taken may be awaited on the loop rather than by a thread: a
    // plain connection of the TCP server on a pool pass, a length the buffer holds.
    bool bodyFitsLoop(size_t capacity) const;
    bool declinable() const;
    int declineToPool();
    // Drops the exchange's request, response and fragment, and what its handlers kept unless
    // `keepKept` (a declined exchange, which the pool serves again).
    void endExchange(bool keepKept = false);

    // Input and output (kthttpconn.cpp).
    int lowRead(void* buf, int n);
    int fillFragment();
    int waitFor(uint16_t events, int ms);
    // Waits as one of the server's bounded waiters, under the minimum data rate: 0 ready, -36
    // (ZR_ECONNABORTED) when the rate, the time-out (capMs, negative: none), the waiter bound or
    // an earlier such refusal says no. A refusal is final for the connection: no thread waits on
    // that peer again.
    int waitReady(uint16_t events, int capMs);
    // last: these bytes end the answer. When the connection closes right after them they are
    // sent to wait for the close, whose FIN then leaves in their segment.
    int writeSomeV(const zrsocket_iovec_s* iov, int count, bool last = false);
    // The connection closes as soon as this answer is out: the peer asked for it and sent its
    // whole request, and no one else takes the socket or owes it output.
    bool closesAfter() const;
    // Sends what a last send left waiting: with the FIN when the connection ends (ending), else
    // alone, for a close that is not coming now.
    void sendHeldTail(bool ending);
    // Loop mode: keeps what the socket did not take for continueOutput. The bytes kept (all of
    // iov from `from` on), or -11 (ZR_ETIMEDOUT) past the cap.
    int keepOutput(const zrsocket_iovec_s* iov, int count, size_t from);
    bool owesOutput() const { return outKeptLen_ > 0 || outFd_ >= 0; }
    // Holds partial segments while a file answer's headers and first sendfile call go out, so
    // that the headers share a segment with the file; false sends what is held at once.
    void cork(bool on);
    int writeAllV(zrsocket_iovec_s* iov, int count, bool last = false);
    size_t fragLeft() const { return fragLen_ - fragOff_; }
    void moved(int64_t bytes) { windowBytes_ += bytes; }

    Server* server_;
    IKTTCPServerExt* tcp_ = nullptr;
    IKTStream* stream_ = nullptr;
    zrsocket_t sock_;
    zrsockaddr_s peer_{};
    int peerLen_ = 0;
    // The uid found for the peer's socket, or -1 before it was found: every admission of every
    // request asks, and the kernel's answer cannot change while the connection lasts.
    std::atomic<int64_t> peerUid_{-1};
    char peerText_[64] = {};

    int method_ = 0;
    bool keepAlive_ = false;
    bool peerCloses_ = false;  // the request itself asked that the connection close after it
    bool expect100_ = false;
    bool chunked_ = false;
    int64_t contentLength_ = 0;
    int flags_ = 0;
    int version_ = 0;
    char proto_[64] = {};
    char path_[kPathMax] = {};
    struct Header {
        const char* name;
        const char* value;
    };
    Header headers_[kMaxHeaders];
    int nHeaders_ = 0;
    char arena_[kArenaSize];
    size_t arenaUsed_ = 0;

    // The head being gathered: its parser keeps its place between calls.
    zrhttp_head_s head_;
    size_t headCap_ = 0;
    int64_t unitStart_ = 0;  // when the first byte of the request being gathered arrived

    char* frag_ = nullptr;
    size_t fragOff_ = 0, fragLen_ = 0, fragCap_ = 0;
    char* ownBuf_ = nullptr;  // the client's own buffer (stream clients, released exchanges)

    int readMs_, writeMs_;
    // Minimum data rate: bytes moved, and ms spent waiting on the client, in the current window.
    int64_t windowBytes_ = 0;
    int64_t waitedMs_ = 0;
    // Why reading the body failed: -6 (ZR_EINVAL) bad framing (400), -36 (ZR_ECONNABORTED) the wait
    // for it was refused or ran out (408); 0 when it did not. Every later read of the body answers
    // it.
    int bodyError_ = 0;
    // A wait on the peer was refused or ran out (waitReady): none is started again.
    bool abandoned_ = false;
    char statusLine_[256] = {};
    char headerBlock_[kBlockSize] = {};

    // A file answer's rest, sent by the event thread on write readiness (continueOutput): the
    // client's own descriptor of the file, where the rest starts and how long it is, and whether
    // the connection closes once it is out.
    int outFd_ = -1;
    int64_t outOffset_ = 0;
    int64_t outLeft_ = 0;
    bool outClose_ = false;
    bool corked_ = false;
    bool heldTail_ = false;  // a last send waits in the kernel for the close (writeSomeV)
    // Loop mode (a loop handler's exchange): nothing waits on the peer; bytes the socket did
    // not take wait in outKept_ (sent before the file rest) for continueOutput.
    bool onLoop_ = false;
    // The handler isReady found for the gathered request (new reference), when it runs on the
    // loop; the exchange takes it instead of looking the path up again.
    IKTHTTPServerHandler* loopHandler_ = nullptr;
    // The request being gathered was declined on the loop: isReady leaves it to a pool thread.
    bool toPool_ = false;
    // Set while the loop gathers the body a "100 Continue" asked for: the handler whose check
    // passed, run by the pass that has the body, without a second check or "100 Continue". The
    // head is taken already; the buffer holds the body only.
    KTRef<IKTHTTPServerHandler> awaitedHandler_;
    bool mayAwaitBody_ = false;  // requestComplete may answer kAwaitBody (bodyFitsLoop)
    // The awaited body's minimum-rate window: when it started and the bytes held then.
    int64_t awaitWindowStart_ = 0;
    size_t awaitWindowBytes_ = 0;
    // Milliseconds until the awaited body's pass is due (read time-out or rate window); 0: now.
    int awaitLeft() const;
    char* outKept_ = nullptr;
    size_t outKeptLen_ = 0, outKeptOff_ = 0, outKeptCap_ = 0;

    bool released_ = false;
    // What the handlers keep with the exchange (Request::keep): dropped as it ends, but carried
    // from a declined loop pass to the pool's pass of the same request.
    KTRef<IKTObj> kept_[KTHTTP_KEPT_PLACES];
    bool keptCarried_ = false;  // kept_ is a declined exchange's, for its pool pass
    Request* request_ = nullptr;
    Response* response_ = nullptr;
};

class Request : public KTObjImpl<IKTHTTPServerRequestExt, IKTSocketStream> {
  public:
    explicit Request(Client* c);
    ~Request() override;
    int getifc(unsigned iid, void** out) override;
    int read(void* buf, int len) override;
    int write(const void*, int) override { return ZR_EINVAL; }
    int64_t seek(int64_t offset, int whence) override;
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override;
    int getMethod() override { return c_->method_; }
    const char* getMethodName() override { return methodName(c_->method_); }
    const char* getPath() override { return c_->path_; }
    const char* getHeader(const char* name) override { return name ? c_->header(name) : nullptr; }
    int forEachHeader(HeaderFn fn, void* context) override;
    int hasBody() override { return c_->chunked_ || c_->contentLength_ > 0 ? 1 : 0; }
    int getCookie(const char* name, char* buffer, size_t size) override;
    const char* getScheme() override { return c_->stream_ ? "https" : "http"; }
    int consumeRemaining(int doNotRead) override;
    int keep(unsigned place, IKTObj* value) override;
    IKTObj* kept(unsigned place) override {
        return place < KTHTTP_KEPT_PLACES ? c_->kept_[place].get() : nullptr;
    }
    zrsocket_t lendSocket(int64_t* limit) override;
    int socketReturned(zrsocket_t socket, int64_t bytes) override;
    bool ended() const { return c_->chunked_ ? endOfChunks_ : int64_t(pos_) >= c_->contentLength_; }
    Client* client() const { return c_; }

  private:
    int readChunked(void* buf, int len);
    // A failed connection read as the body's answer (time-outs and refused waits end the body).
    int failed(int rc);
    Client* c_;
    uint64_t pos_ = 0;
    bool endOfChunks_ = false;
    zrhttp_chunkdecoder_s decoder_;
    size_t pending_ = 0;  // decoded body bytes at the fragment's read position, not yet given
};

class Response : public KTObjImpl<IKTHTTPServerResponseExt, IKTSocketStream> {
  public:
    explicit Response(Client* c);
    ~Response() override;
    int getifc(unsigned iid, void** out) override;
    int read(void*, int) override { return ZR_EINVAL; }
    int write(const void* buf, int len) override;
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }
    int setStatus(int code, const char* text) override;
    int setHeader(const char* name, const char* value) override;
    int64_t getStartTime() override { return start_; }
    int sendHeaders() override;
    int sendHeadersWith(const void* body, int bodyLen, int* bodySent);
    int sendContinue() override;
    int finish() override;
    zrsocket_t lendSocket(int64_t* limit) override;
    int socketReturned(zrsocket_t socket, int64_t bytes) override;
    // Drops what the handler set and makes the answer status with an empty body. Requires: the
    // headers were not sent.
    void replaceWithError(int status);
    // Ends the answer where its body stopped: no last chunk, and the connection closes, so that
    // the peer sees the body cut short instead of whole.
    void cutBody();
    int status() const { return status_; }
    bool headersSent() const { return sent_; }
    Client* client() const { return c_; }
    // True when `bytes` more (lent-socket) bytes complete the announced length.
    bool endsWith(int64_t bytes) const { return length_ >= 0 && written_ + bytes == length_; }
    // See KTHTTPServer__maskInLog.
    void maskInLog(const char* secret) { secret_ = secret; }

  private:
    // Logs the exchange's access line when its level is wanted; nothing is built otherwise.
    void accessLine() {
        if (c_->flags_ & KTHTTP_FLAG_NO_ACCESS_LINE) return;
        const int level = c_->server_->accessLevel_;
        if (zrlog__wanted(level)) writeAccessLine(level);
    }
    void writeAccessLine(int level);
    // Chooses how a body of unknown length is framed, once, before the head goes out.
    void frameUnknownLength();
    // Adds "name: value" to the header block as given, when it fits (false when not).
    bool append(const char* name, size_t nl, const char* value, size_t vl);
    // Takes every line of the header named `name` (nl bytes, any case) out of the block.
    void remove(const char* name, size_t nl);
    Client* c_;
    bool sent_ = false;
    bool chunked_ = false;
    bool chunkStarted_ = false;
    int64_t length_ = -1;
    int64_t written_ = 0;
    int status_ = 200;
    int hdrFlags_ = 0;  // 1 Server, 2 Date, 4 Connection given; 8 body framing chosen
    size_t hdrPos_ = 0;
    int64_t start_;
    int64_t owed_ = 0;
    std::string secret_;  // shown masked in this exchange's log lines; empty: none
};

// The server's own response behind one of its faces (a response interface, or the stream a
// body is copied to), or null. Its exact class is compared first: a dynamic_cast walks the class
// tree, and the road of every request asks this several times.
template <class Face>
inline Response* ownResponse(Face* face) {
    if (!face) return nullptr;
    if (typeid(*face) == typeid(Response)) return static_cast<Response*>(face);
    return dynamic_cast<Response*>(face);
}

}  // namespace kthttp
