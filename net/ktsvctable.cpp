/*
 * Keeps one record per known node in two trees, one ordered by node id and one by tunnel address,
 * and picks tunnel addresses for new records. Announced nodes enter through addEntry already due,
 * setTTL gives them a lifetime, and expire unlinks those whose time has passed. Both trees share
 * the same record pointers, so a record is linked into both or neither, and mutex_ covers any
 * change. The nested page class turns diagnostics requests into a listing or a removal, and takes
 * its own mutex before the table's.
 */
#include "net/ktsvctable.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/ktdiagifc.h"
#include "net/ktdiag.h"
#include "runtime/zrcodec.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "runtime/zrtree.h"

namespace {

const char* const kTag = "SVCTAB";
const char* const kRouteTag = "KTRT";
const char* const kRemoveMarker = "/RemoveEntry?deviceid=";

// clang-format off
const char kHeadRow[] = "<tr bgcolor=\"#e9e9e9\"><th width=\"200\">Machine ID</th><th width=\"200\">Tunnel Address</th><th width=\"200\">UDP addr</th><th>TTL</th></tr>";
// Ends inside an open href, so the page name, kRemoveMarker and the id text must follow it
// directly, as writeDiagTable does.
const char kRemoveStyle[] = "<span style=\"color:#999999;font-family:monospace;white-space: nowrap\"><a href=\"/wvdiag/";
// clang-format on

// Candidates tried before addEntry gives up.
constexpr int kBudget = 19;

const uint8_t kZeroId[16] = {};

// Compares four native-order words, so the order need not match the byte order of the ids; the
// tree only needs it to be consistent. memcpy avoids assuming that the id pointers are aligned for
// uint32_t.
int compareIds(const void* a, const void* b) {
    uint32_t x[4], y[4];
    memcpy(x, a, 16);
    memcpy(y, b, 16);
    for (int i = 0; i < 4; i++) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

// Plain numeric order, which makes a walk of byAddress_ run from the lowest tunnel address up.
// Subtracting instead would go wrong for keys more than INT_MAX apart.
int compareAddresses(const void* a, const void* b) {
    uint32_t x = *static_cast<const uint32_t*>(a);
    uint32_t y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Stores the address from data[2] on, high byte first: 0x0A436501 becomes 10, 67, 101, 1. The
// memset leaves data[0] and data[1], the port, at zero.
zrsockaddr_s ipv4(uint32_t hostOrder) {
    zrsockaddr_s a;
    memset(&a, 0, sizeof(a));
    a.family = ZRSOCKET_FAMILY_IPV4;
    a.data[2] = uint8_t(hostOrder >> 24);
    a.data[3] = uint8_t(hostOrder >> 16);
    a.data[4] = uint8_t(hostOrder >> 8);
    a.data[5] = uint8_t(hostOrder);
    return a;
}

// 16 bytes are 128 bits, at least 26 base32 characters, so 32 has room. A failed encoding gives an
// empty string, which callers print as it is.
void idText(const uint8_t id[16], char out[32]) {
    if (zrbase32__encode(id, 16, out, 32) < 0) out[0] = '\0';
}

void write(IKTStream* out, const char* text) {
    out->write(text, int(strlen(text)));
}

}  // namespace

// nodeId and tunnelHost are the keys of the two trees. Neither may change while the record is
// linked, because unlink finds it again by them.
struct KTSVCTable::Record {
    KTSVCTableEntry entry;
    uint32_t tunnelHost;  // the tunnel address in host order: the address index's key
};

// Needs no lock: ownId_ is written only while the table is being created.
bool KTSVCTable::isProtected(const uint8_t nodeId[16]) const {
    return memcmp(nodeId, kZeroId, 16) == 0 || memcmp(nodeId, ownId_, 16) == 0;
}

// The caller holds mutex_, and the pointer may be used only until that lock is released, since
// another thread can then remove and free the record.
KTSVCTable::Record* KTSVCTable::findById(const uint8_t nodeId[16]) {
    zrtreenode_s* node = zrtree__find(byId_, nodeId);
    return node ? static_cast<Record*>(node->value) : nullptr;
}

// Only takes the record out of the trees. The caller holds mutex_ and still has to delete the
// record afterwards.
void KTSVCTable::unlink(Record* record) {
    zrtree__remove(byId_, record->entry.nodeId, record);
    zrtree__remove(byAddress_, &record->tunnelHost, record);
}

// The caller must have ruled out a duplicate id first. On failure the record is in neither tree
// and still belongs to the caller.
int KTSVCTable::insert(Record* record) {
    uint32_t broadcast = network_ | ~mask_;
    for (int budget = kBudget; budget > 0;) {
        // nextHost_ carries over between calls, so the search resumes after the last address tried
        // rather than reusing a freed one at once. With the default network 0x0A436500, host 2
        // gives 0x0A436502.
        uint32_t candidate = network_ | nextHost_;
        nextHost_++;
        // The host number has spilled into the network bits, so the search starts over at 2. This
        // costs 1 of the budget, which also ends the loop when a mask leaves no usable host.
        if ((candidate & mask_) != network_) {
            nextHost_ = 2;
            budget -= 1;
            continue;
        }
        // The network and broadcast addresses reach no single peer, and the table's own
        // address belongs to this node whether or not it has an own entry.
        if (candidate == network_ || candidate == broadcast || candidate == address_ ||
            zrtree__find(byAddress_, &candidate)) {
            // An unusable candidate costs 2. Starting from 19, nine of them leave 1, the tenth
            // leaves -1, and the search ends with ZR_ENOSPC even if a free address lies further
            // on.
            budget -= 2;
            continue;
        }
        record->tunnelHost = candidate;
        record->entry.tunnelAddress = ipv4(candidate);
        if (!zrtree__insert(byId_, record->entry.nodeId, record)) return ZR_ENOMEM;
        if (!zrtree__insert(byAddress_, &record->tunnelHost, record)) {
            // Undoes the first insertion, because the caller deletes the record on failure and
            // byId_ would keep pointing at it.
            zrtree__remove(byId_, record->entry.nodeId, record);
            return ZR_ENOMEM;
        }
        return 0;
    }
    return ZR_ENOSPC;
}

int KTSVCTable__new(KTSVCTable** out, const uint8_t nodeId[16], const zrsockaddr_s* ownUdpAddress,
                    int ownLength, uint32_t tunnelAddress, uint32_t mask) {
    if (!out || !nodeId) return ZR_EINVAL;
    *out = nullptr;
    KTSVCTable* table = new (std::nothrow) KTSVCTable;
    if (!table) return ZR_ENOMEM;
    memcpy(table->ownId_, nodeId, 16);
    if (tunnelAddress) table->address_ = tunnelAddress;
    if (mask) table->mask_ = mask;
    table->network_ = table->address_ & table->mask_;
    if (zrtree__new(&table->byId_, compareIds) != 0 ||
        zrtree__new(&table->byAddress_, compareAddresses) != 0 ||
        zrmutex__new_named(&table->mutex_, "ktsvctable.cpp:101") != 0) {
        KTSVCTable__destroy(table);
        return ZR_ENOMEM;
    }
    // The own entry bypasses insert because its tunnel address is fixed, not searched for. No lock
    // is taken, as no other thread has the table yet.
    if (ownUdpAddress && ownLength > 0) {
        auto* self = new (std::nothrow) KTSVCTable::Record{};
        if (!self) {
            KTSVCTable__destroy(table);
            return ZR_ENOMEM;
        }
        memcpy(self->entry.nodeId, nodeId, 16);
        // Copies at most ZRSOCKADDR_LEN bytes, so an overlong length cannot write past the field;
        // the stored length is the clamped one.
        size_t n = ownLength < ZRSOCKADDR_LEN ? size_t(ownLength) : size_t(ZRSOCKADDR_LEN);
        memcpy(&self->entry.udpAddress, ownUdpAddress, n);
        self->entry.udpAddressLength = int(n);
        self->entry.expiry = KTSVCTABLE_PERMANENT;
        self->tunnelHost = table->address_;
        self->entry.tunnelAddress = ipv4(table->address_);
        if (!zrtree__insert(table->byId_, self->entry.nodeId, self) ||
            !zrtree__insert(table->byAddress_, &self->tunnelHost, self)) {
            delete self;
            KTSVCTable__destroy(table);
            return ZR_ENOMEM;
        }
    }
    *out = table;
    return 0;
}

void KTSVCTable__destroy(KTSVCTable* table) {
    delete table;
}

// KTSVCTableDiag: the page of a table. It borrows the table until the table detaches it.
class KTSVCTable::Diag final : public KTObjImpl<IKTDiagWebUI> {
  public:
    Diag(KTSVCTable* table, const char* name) : table_(table), name_(name) {
        zrmutex__new_named(&mutex_, "ktsvctable:diag");
    }
    int getifc(unsigned iid, void** out) override {
        // Both interface ids are answered with the same IKTDiagWebUI pointer.
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI)
            return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return name_.c_str(); }
    int render(KTDiagWebData_s* data) override;
    // After this no request touches the table; a render in progress ends first.
    void detach() {
        ZRMutexLock lock(mutex_);
        table_ = nullptr;
    }

  private:
    ~Diag() override { zrmutex__destroy(mutex_); }
    zrmutex_s* mutex_ = nullptr;
    KTSVCTable* table_;  // guarded by mutex_
    std::string name_;
};

// Holds the page's mutex for the whole request, which is what makes detach wait for it. Once the
// table is detached, the answer is an empty 404.
int KTSVCTable::Diag::render(KTDiagWebData_s* data) {
    ZRMutexLock lock(mutex_);
    if (!table_) {
        data->response->setStatus(404, nullptr);
        data->response->setHeader("Content-Length", "0");
        return 0;
    }
    if (data->page && strstr(data->page, kRemoveMarker)) {
        // Must come before applyDiagRequest, so that a refused request leaves the table unchanged.
        if (!KTDiag__isStateChangeAllowed(data)) return KTDiag__refuse(data);
        table_->applyDiagRequest(data->page);
        std::string location = "/wvdiag/" + name_;
        // Redirects to the plain page, so reloading the result does not repeat the removal. The
        // redirect is sent even when the id was malformed or absent.
        data->response->setHeader("Location", location.c_str());
        data->response->setStatus(302, nullptr);
        data->response->setHeader("Content-Length", "0");
        return 0;
    }
    int rc = data->diag->beginPage(data, name_.c_str());
    // The first nonzero result skips the remaining steps and is returned, so endPage runs only
    // after a complete table.
    if (rc == 0) rc = table_->writeDiagTable(data->out, name_.c_str());
    if (rc == 0) rc = data->diag->endPage(data);
    return rc;
}

int KTSVCTable::showDiagPage(const char* tunipalt) {
    if (diag_) return ZR_EEXIST;
    Diag* page = new (std::nothrow) Diag(this, KTSVCTable__diagPageName(tunipalt, address_));
    if (!page) return ZR_ENOMEM;
    int rc = KTDiag__registerWebUI(page);
    if (rc != 0) {
        // diag_ is still null here, so the destructor will not touch this page; giving up the
        // reference is all the cleanup it needs.
        page->dnref();
        return rc;
    }
    diag_ = page;
    return 0;
}

// The page is cut off before anything is freed: detach waits for a running render, and a later one
// finds no table.
KTSVCTable::~KTSVCTable() {
    if (diag_) {
        KTDiag__unregisterWebUI(diag_);
        diag_->detach();
        diag_->dnref();
    }
    if (byAddress_) {
        // Records are collected first and deleted after the walk, so the walk does not step
        // through a tree whose records are already gone. One tree is enough, because linked
        // records are in both.
        std::vector<Record*> all;
        for (zrtreenode_s* n = zrtree__first(byAddress_); n; n = zrtree__next(byAddress_, n)) {
            all.push_back(static_cast<Record*>(n->value));
        }
        for (Record* r : all) delete r;
    }
    zrtree__destroy(byId_);
    zrtree__destroy(byAddress_);
    zrmutex__destroy(mutex_);
}

int KTSVCTable::lookupByAddress(uint32_t address, KTSVCTableEntry* out) {
    if ((address & mask_) != network_) {
        zrlog__print(kRouteTag, ZRLOG_VERBOSE3, "IP Not in our Network: 0x%x\n", address);
        return ZR_ENOENT;
    }
    ZRMutexLock lock(mutex_);
    zrtreenode_s* node = zrtree__find(byAddress_, &address);
    if (!node) {
        // Released early so that logging does not hold up other threads.
        lock.unlock();
        zrlog__print(kRouteTag, ZRLOG_WARNING, "IP Not in our table: 0x%x\n", address);
        return ZR_ENOENT;
    }
    if (out) *out = static_cast<Record*>(node->value)->entry;
    return 0;
}

// A null out makes this a plain presence test.
int KTSVCTable::lookupByNodeID(const uint8_t nodeId[16], KTSVCTableEntry* out) {
    if (!nodeId) return ZR_EINVAL;
    ZRMutexLock lock(mutex_);
    Record* r = findById(nodeId);
    if (!r) return ZR_ENOENT;
    if (out) *out = r->entry;
    return 0;
}

int KTSVCTable::addEntry(const uint8_t nodeId[16], const zrsockaddr_s* udpAddress, int length,
                         KTSVCTableEntry* out) {
    // A null address with length 0 is accepted and gives an entry without a UDP address, which the
    // sender checks then do not match.
    if (!nodeId || (!udpAddress && length > 0) || length < 0) return ZR_EINVAL;
    if (isProtected(nodeId)) return ZR_EACCES;
    auto* record = new (std::nothrow) Record{};
    if (!record) return ZR_ENOMEM;
    memcpy(record->entry.nodeId, nodeId, 16);
    size_t n = length < ZRSOCKADDR_LEN ? size_t(length) : size_t(ZRSOCKADDR_LEN);
    if (n) memcpy(&record->entry.udpAddress, udpAddress, n);
    record->entry.udpAddressLength = int(n);
    // 0 lies before any current time, so the next expire removes the entry unless setTTL is called
    // first.
    record->entry.expiry = KTSVCTABLE_DUE;
    ZRMutexLock lock(mutex_);
    // Checked under the same lock as the insertion, so two threads announcing one id cannot both
    // add it.
    if (findById(nodeId)) {
        delete record;
        return ZR_EEXIST;
    }
    int rc = insert(record);
    if (rc != 0) {
        delete record;
        return rc;
    }
    if (out) *out = record->entry;
    return 0;
}

int KTSVCTable::setAddress(const uint8_t nodeId[16], const zrsockaddr_s* udpAddress, int length) {
    if (!nodeId || !udpAddress || length <= 0) return ZR_EINVAL;
    if (isProtected(nodeId)) return ZR_EACCES;
    ZRMutexLock lock(mutex_);
    Record* r = findById(nodeId);
    if (!r) return ZR_ENOENT;
    size_t n = length < ZRSOCKADDR_LEN ? size_t(length) : size_t(ZRSOCKADDR_LEN);
    // Clears what a longer earlier address left behind. The UDP address is not a key, so neither
    // tree needs updating.
    memset(&r->entry.udpAddress, 0, sizeof(r->entry.udpAddress));
    memcpy(&r->entry.udpAddress, udpAddress, n);
    r->entry.udpAddressLength = int(n);
    return 0;
}

int KTSVCTable::setTTL(const uint8_t nodeId[16], int64_t ms) {
    if (!nodeId) return ZR_EINVAL;
    if (isProtected(nodeId)) return ZR_EACCES;
    ZRMutexLock lock(mutex_);
    Record* r = findById(nodeId);
    if (!r) return ZR_ENOENT;
    if (r->entry.expiry == KTSVCTABLE_PERMANENT) return 0;
    // Counts from now, not from the old expiry, so repeated calls renew rather than add up. At
    // time 1000000 with ms 60000 the expiry is 1060000, and expire first removes the entry at
    // 1060001.
    r->entry.expiry = zrtime__getTimeMs() + ms;
    if (zrlog__wanted(ZRLOG_VERBOSE)) {
        char text[32];
        idText(nodeId, text);
        zrlog__print(kTag, ZRLOG_VERBOSE, "   ++ Updated absolute TTL: [%s] %lld\n", text,
                     (long long)r->entry.expiry);
    }
    return 0;
}

int KTSVCTable::setServiceAddress(const zrsockaddr_s* udpAddress, int length) {
    if (!udpAddress || length <= 0) return ZR_EINVAL;
    size_t n = length < ZRSOCKADDR_LEN ? size_t(length) : size_t(ZRSOCKADDR_LEN);
    ZRMutexLock lock(mutex_);
    Record* r = findById(kZeroId);
    if (!r) {
        // Record{} zero-fills nodeId, which is already the id looked up above, so insert can index
        // it as it stands.
        r = new (std::nothrow) Record{};
        if (!r) return ZR_ENOMEM;
        r->entry.expiry = KTSVCTABLE_PERMANENT;
        int rc = insert(r);
        if (rc != 0) {
            delete r;
            return rc;
        }
    }
    // Runs for new and existing records alike; an existing one keeps its tunnel address and only
    // its UDP address changes.
    memset(&r->entry.udpAddress, 0, sizeof(r->entry.udpAddress));
    memcpy(&r->entry.udpAddress, udpAddress, n);
    r->entry.udpAddressLength = int(n);
    return 0;
}

int KTSVCTable::expire(KTSVCTable_expire_fn callback, void* data) {
    std::vector<Record*> due;
    {
        ZRMutexLock lock(mutex_);
        int64_t now = zrtime__getTimeMs();
        for (zrtreenode_s* n = zrtree__first(byAddress_); n; n = zrtree__next(byAddress_, n)) {
            Record* r = static_cast<Record*>(n->value);
            if (r->tunnelHost == address_ || r->entry.expiry == KTSVCTABLE_PERMANENT) continue;
            if (r->entry.expiry < now) due.push_back(r);
        }
        // A separate pass, so the tree is not changed while it is being walked.
        for (Record* r : due) {
            char text[32];
            idText(r->entry.nodeId, text);
            zrlog__print(kTag, ZRLOG_INFO, "   ++ Expiring TTL: [%s] %lld < %lld\n", text,
                         (long long)r->entry.expiry, (long long)now);
            unlink(r);
        }
    }
    for (Record* r : due) {
        // The record is already unlinked and the lock released, so the callback may call the
        // table's methods. The entry pointer is valid only until the callback returns.
        if (callback) callback(&r->entry, data);
        delete r;
    }
    return 0;
}

int KTSVCTable::removeEntry(const uint8_t nodeId[16]) {
    if (!nodeId) return ZR_EINVAL;
    // Narrower than isProtected: the service's entry can be removed here, and a later
    // setServiceAddress creates it again with a newly searched tunnel address.
    if (memcmp(nodeId, ownId_, 16) == 0) return ZR_EACCES;
    Record* r;
    {
        ZRMutexLock lock(mutex_);
        r = findById(nodeId);
        if (!r) return ZR_ENOENT;
        unlink(r);
    }
    // After unlink no other thread can reach the record, so freeing it needs no lock.
    delete r;
    return 0;
}

bool KTSVCTable::isFromService(const zrsockaddr_s* from, int length) {
    if (!from) return false;
    ZRMutexLock lock(mutex_);
    Record* service = findById(kZeroId);
    return service && service->entry.udpAddressLength > 0 &&
           zrsocket_addrportcmp(from, length, &service->entry.udpAddress,
                                service->entry.udpAddressLength) == 0;
}

bool KTSVCTable::acceptsTunnelData(const uint8_t senderId[16], const uint8_t destinationId[16],
                                   const zrsockaddr_s* from, int length) {
    if (!senderId || !destinationId || !from) return false;
    if (memcmp(destinationId, ownId_, 16) != 0) return false;
    // Called before the lock below because isFromService takes mutex_ itself.
    if (isFromService(from, length)) return true;
    ZRMutexLock lock(mutex_);
    Record* sender = findById(senderId);
    return sender && sender->entry.udpAddressLength > 0 &&
           zrsocket_addrportcmp(from, length, &sender->entry.udpAddress,
                                sender->entry.udpAddressLength) == 0;
}

int KTSVCTable::writeDiagTable(IKTStream* out, const char* pageName) {
    if (!out || !pageName) return ZR_EINVAL;
    write(out, "<div class=\"diag_subsect\">");
    write(out, "<div class=\"diag_subsecthead\">");
    write(out, "Service Remote Table");
    write(out, "</div><div class=\"diag_subsectbody\">");
    write(out, "<table bgcolor=\"#999999\" cellspacing=\"1\">");
    write(out, kHeadRow);
    {
        // Held for the whole walk, because the rows read the entries in place rather than from
        // copies.
        ZRMutexLock lock(mutex_);
        // Read once, so the remaining times in the listing refer to the same moment.
        int64_t now = zrtime__getTimeMs();
        for (zrtreenode_s* n = zrtree__first(byAddress_); n; n = zrtree__next(byAddress_, n)) {
            const KTSVCTableEntry& e = static_cast<Record*>(n->value)->entry;
            char id[32], tunnel[32], udp[32];
            idText(e.nodeId, id);
            if (zrsocket_addrtostr(&e.tunnelAddress, 0, tunnel, sizeof(tunnel)) < 0) {
                tunnel[0] = '\0';
            }
            // LOCAL stands for an entry with no UDP address and also for one whose address cannot
            // be formatted.
            if (e.udpAddressLength <= 0 ||
                zrsocket_addrtostr(&e.udpAddress, 0, udp, sizeof(udp)) < 0) {
                snprintf(udp, sizeof(udp), "LOCAL");
            }
            std::string row = std::string(
                                  "<tr bgcolor=\"#ffffff\"><td><div "
                                  "style=\"font-family:monospace\">") +
                              id + "</div></td><td align=\"center\">" + tunnel +
                              "</td><td align=\"center\">" + udp + "</td><td align=\"center\">";
            if (e.expiry == KTSVCTABLE_PERMANENT) {
                row += "PERMANENT</td></tr>";
            } else {
                int64_t left = e.expiry - now;
                // An entry just added with expiry 0 shows EXPIRED until setTTL is called. With
                // expiry 5000 and now 4200 the row says "800 ms".
                row += left > 0 ? std::to_string(left) + " ms" : std::string("EXPIRED");
                row += std::string(kRemoveStyle) + pageName + kRemoveMarker + id +
                       "\">(remove)</a></span></td></tr>";
            }
            write(out, row.c_str());
        }
    }
    write(out, "</table>");
    write(out, "</div></div>");
    return 0;
}

int KTSVCTable::applyDiagRequest(const char* path) {
    const char* marker = path ? strstr(path, kRemoveMarker) : nullptr;
    if (!marker) return 0;
    const char* text = marker + strlen(kRemoveMarker);
    uint8_t id[16];
    // The first call only measures the decoded size, so text of another length never reaches the
    // 16-byte buffer.
    if (zrbase32__decode(text, -1, nullptr, 0) == 16 && zrbase32__decode(text, -1, id, 16) == 16) {
        removeEntry(id);
    }
    return 1;
}

// Returns string literals, so the caller has nothing to free.
const char* KTSVCTable__diagPageName(const char* tunipalt, uint32_t tunnelAddress) {
    if (tunipalt && *tunipalt) {
        zrsockaddr_s a;
        int length = ZRSOCKADDR_LEN;
        unsigned b[4];
        char tail;
        // Only a dotted quad: the setting must never trigger a name lookup.
        if (sscanf(tunipalt, "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) == 4 &&
            zrsocket_strtoaddr(tunipalt, &a, &length) == 0) {
            // The reverse of ipv4(): 10, 67, 101, 1 gives 0x0A436501. The casts come before the
            // shifts because a byte of 128 or more, promoted to int, would not fit when shifted by
            // 24.
            uint32_t alt = uint32_t(a.data[2]) << 24 | uint32_t(a.data[3]) << 16 |
                           uint32_t(a.data[4]) << 8 | a.data[5];
            if (alt == tunnelAddress) return "SVCTableAlt";
        }
    }
    return "SVCTable";
}
