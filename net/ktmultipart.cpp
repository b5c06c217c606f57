// Multipart form-data parser: a window over the source stream, searched for the boundary.
#include "net/ktmultipart.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"

namespace {

const char kTag[] = "MPART";
// kBufSize is the whole window. fill reads nothing while more than kFillAbove bytes are waiting,
// which leaves at least 12288 bytes of room for each read. kFillAbove must stay well above the
// boundary length plus 4 (at most 204), or the loops that wait for a whole delimiter could stop
// making progress.
enum { kBufSize = 16384, kFillAbove = 4096, kBoundaryMax = KTMULTIPART_BOUNDARY_MAX };

class Part;

// Holds the window and the scan position; its parts read through it instead of keeping data of
// their own. The unread bytes are the len_ bytes from start_ on. nextPart and Part::read both take
// from the front of that range, so a part must stop reading once the parser has moved on.
class Parser : public KTObjImpl<IKTMultipartParser> {
  public:
    // The boundary must already be checked for length, as KTMultipartParser__new does: it is
    // copied without a test. Comparisons use blen_.
    Parser(const char* boundary, IKTStream* src) : src_(KTRef<IKTStream>::retain(src)) {
        blen_ = strlen(boundary);
        memcpy(boundary_, boundary, blen_);
        memset(buf_, 0xA5, sizeof buf_);
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTMultipartParser*>(this), out);
        return ZR_ENOENT;
    }
    int nextPart(IKTMultipartParserPart** out) override;

    // Answers the bytes added, 0 for nothing added, or the source's error. It may move the window
    // to the buffer's start, so a pointer from win() is stale afterwards.
    int fill();
    int check() const {
        // Each value is tested by itself before the sum, so the addition in the last test cannot
        // wrap around.
        if (len_ > kBufSize) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "MultiPart Parser is horribly confused! m_bufsize is way too big!!!");
            return ZR_EINVAL;
        }
        if (start_ > kBufSize) {
            zrlog__print(kTag, ZRLOG_ERROR, "MultiPart Parser is horribly confused! Exiting!!");
            return ZR_EINVAL;
        }
        if (start_ + len_ > kBufSize) {
            zrlog__print(
                kTag, ZRLOG_ERROR,
                "MultiPart Parser is horribly confused! m_bufloc points to out of bounds area!");
            return ZR_EINVAL;
        }
        return 0;
    }
    // Offset of the boundary in the window, or -1.
    long find() const {
        const void* p = zrmemmem(buf_ + start_, len_, boundary_, blen_);
        return p ? static_cast<const char*>(p) - (buf_ + start_) : -1;
    }
    // Takes n bytes off the front of the window. n must not exceed len_, or the unsigned length
    // would wrap.
    void drop(size_t n) {
        start_ += n;
        len_ -= n;
    }
    // k must not exceed kFillAbove: above that fill would answer 0 without reading and this loop
    // would not end.
    const char* win() const { return buf_ + start_; }
    // Fills until the window holds k bytes or the input ends; a read error is answered.
    int need(size_t k) {
        while (len_ < k && !eof_) {
            int n = fill();
            if (n < 0) return n;
        }
        return 0;
    }

    KTRef<IKTStream> src_;
    char boundary_[kBoundaryMax + 1] = {};
    size_t blen_ = 0;
    char buf_[kBufSize];
    size_t start_ = 0, len_ = 0;
    bool eof_ = false;
    // A counted reference here would form a cycle with the part's reference to the parser, and
    // neither would be freed.
    Part* current_ = nullptr;  // borrowed; cleared by the part or when the parser moves on
};

// One object with two faces, the part and its content stream. Both share one read position, since
// the bytes come from the parser's window.
class Part : public KTObjImpl<IKTMultipartParserPart, IKTStream> {
  public:
    explicit Part(Parser* p) : p_(KTRef<Parser>::retain(p)) {}
    ~Part() override {
        // A part that nextPart has already replaced must not clear its successor's entry. p_ is
        // still valid here, as members are destroyed after this body.
        if (p_->current_ == this) p_->current_ = nullptr;
        free(name_);
        free(fileName_);
        free(type_);
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTMultipartParserPart*>(this), out);
        return ZR_ENOENT;
    }
    int getType() override {
        // An empty file name still counts as a file: browsers send filename="" for a file input
        // with nothing chosen.
        return fileName_ ? KTMULTIPART_FILE : name_ ? KTMULTIPART_FIELD : KTMULTIPART_UNKNOWN;
    }
    const char* getName() override { return name_; }
    const char* getFileName() override { return fileName_; }
    const char* getHeader(const char* name) override {
        return name && strcasecmp(name, "Content-Type") == 0 ? type_ : nullptr;
    }
    int read(void* buffer, int n) override;
    int write(const void*, int) override { return ZR_EUNSUPP; }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    // Closing leaves the parser and the source stream alone, because later parts are still to be
    // read from them.
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__sendToEx(static_cast<IKTStream*>(this), dst, size, nullptr, nullptr);
    }
    int getStream(IKTStream** out) override {
        if (!out) return ZR_EINVAL;
        // The new reference is to this same object, so the stream keeps the part alive after the
        // caller drops the part itself.
        upref();
        *out = static_cast<IKTStream*>(this);
        return 0;
    }

    static int onHeader(zrhttp_lineparser_s*, char* name, char* value, void* user);

    KTRef<Parser> p_;
    bool ended_ = false;
    bool headerDone_ = false;
    char* name_ = nullptr;
    char* fileName_ = nullptr;
    char* type_ = nullptr;
};

// Moves the unread bytes to the front and reads into the space behind them. With 100 bytes left at
// offset 16000 they go to offset 0 and up to 16284 new bytes follow. Errors leave the unread bytes
// in place, so a timed-out read can be tried again.
int Parser::fill() {
    if (eof_ || len_ > kFillAbove) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, ">>>> FILL BUFFER [%p xx %p -- %p oo %p] (%u)",
                 static_cast<void*>(buf_), static_cast<void*>(buf_ + start_),
                 static_cast<void*>(buf_ + start_ + len_), static_cast<void*>(buf_ + kBufSize),
                 unsigned(len_));
    if (start_ + len_ > kBufSize) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "This is the nasty error case that is about to crash in memmove!");
        return 0;
    }
    // The old and new places can overlap, which memmove allows and memcpy does not.
    memmove(buf_, buf_ + start_, len_);
    start_ = 0;
    memset(buf_ + len_, 0xA5, kBufSize - len_);
    int n = src_->read(buf_ + len_, int(kBufSize - len_));
    // The requested length is above 0 here, so a result of 0 means the end of the input and not a
    // full buffer.
    if (n == 0) {
        eof_ = true;
    } else if (n == ZR_EAGAIN || n == ZR_ETIMEDOUT) {
        zrlog__print(kTag, ZRLOG_WARNING, "  -- TIMEOUT in %llums reading: %d %s", 0ULL, n,
                     zrstrerror(n));
    } else if (n > 0) {
        len_ += size_t(n);
    }
    zrlog__print(kTag, ZRLOG_VERBOSE2, "<<<< FILL BUFFER [%p xx %p -- %p oo %p] (%u) (%d)",
                 static_cast<void*>(buf_), static_cast<void*>(buf_ + start_),
                 static_cast<void*>(buf_ + start_ + len_), static_cast<void*>(buf_ + kBufSize),
                 unsigned(len_), n);
    return n;
}

// The value after the first occurrence of `key` in a Content-Disposition value: blanks, "=",
// blanks, then a quoted text or the text up to ";". Null when absent or malformed.
char* dispositionValue(const char* value, const char* key) {
    const char* p = strstr(value, key);
    if (!p) return nullptr;
    p += strlen(key);
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '=') return nullptr;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    const char* end;
    if (*p == '"') {
        ++p;
        end = strchr(p, '"');
        if (!end) end = p + strlen(p);
    } else {
        end = strchr(p, ';');
        if (!end) end = p + strlen(p);
    }
    return strndup(p, size_t(end - p));
}

// Called by the line splitter for each header line, with the part as user. Texts from an earlier
// line of the same kind are freed first, so a repeated header replaces them. Other headers are
// logged and dropped.
int Part::onHeader(zrhttp_lineparser_s*, char* name, char* value, void* user) {
    auto* part = static_cast<Part*>(user);
    zrlog__print(kTag, ZRLOG_INFO, "HEADER: %s: %s", name, value);
    if (strcasecmp(name, "Content-Disposition") == 0 && strncasecmp(value, "form-data", 9) == 0) {
        free(part->name_);
        free(part->fileName_);
        part->name_ = dispositionValue(value, "name");
        part->fileName_ = dispositionValue(value, "filename");
    } else if (strcasecmp(name, "Content-Type") == 0) {
        free(part->type_);
        part->type_ = strdup(value);
    }
    return 0;
}

// Ends the current part, skips to the next boundary, and reads the header lines behind it. What
// the reader left of the old part is skipped by the same search that passes over text before the
// first boundary. A header that breaks off still gives a part and the answer 0; reads of that part
// answer ZR_EIO.
int Parser::nextPart(IKTMultipartParserPart** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (current_) {
        current_->ended_ = true;
        current_ = nullptr;
    }
    for (;;) {
        int n = fill();
        if (n < 0) return n;
        int rc = check();
        if (rc) return rc;
        long k = find();
        if (k >= 0) {
            drop(size_t(k) + blen_);
            break;
        }
        if (len_ <= blen_ && n == 0 && eof_) return ZR_EIO;
        if (len_ > blen_) {
            zrlog__print(kTag, ZRLOG_DEBUG, "  -- SKIPPING REMAINING PART -- Consuming %d bytes",
                         int(len_ - blen_));
            // The last blen_ bytes stay because they may be the start of a boundary whose rest has
            // not arrived. With a 10-byte boundary and 500 bytes buffered, 490 are dropped.
            drop(len_ - blen_);
        } else if (eof_) {
            return ZR_EIO;
        }
    }
    // Sources may hand out a byte at a time: the marks after the boundary must be whole.
    int rc = need(2);
    if (rc < 0) return rc;
    if (len_ >= 2 && win()[0] == '-' && win()[1] == '-') {
        drop(2);
        // The result is not needed: the terminal mark has been seen, and only the line end behind
        // it is still being tidied up.
        need(2);
        if (len_ >= 2 && win()[0] == '\r' && win()[1] == '\n')
            drop(2);
        else if (len_ >= 1 && win()[0] == '\n')
            drop(1);
        zrlog__print(kTag, ZRLOG_INFO, "Terminal Part Boundary Found [%d bytes buffered]...",
                     int(len_));
        return ZR_EIO;
    }
    if (len_ >= 2 && win()[0] == '\r' && win()[1] == '\n')
        drop(2);
    else if (len_ >= 1 && win()[0] == '\n')
        drop(1);
    if (len_ <= blen_) fill();

    zrlog__print(kTag, ZRLOG_INFO, "Parsing New Part [%d bytes buffered]...", int(len_));
    auto* part = new Part(this);
    static const zrhttp_linecallbacks_s kCallbacks = {nullptr, &Part::onHeader, nullptr};
    zrhttp_lineparser_s lines;
    zrhttp__lineParserInit(&lines);
    lines.firstLineSeen = 1;  // every line of a part header is a header line
    for (;;) {
        if (len_ == 0) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "BUG: Ran out of data while parsing multipart header!...");
            part->ended_ = true;
            break;
        }
        // The splitter works at the buffer's start; the window is moved there first.
        memmove(buf_, buf_ + start_, len_);
        start_ = 0;
        size_t held = len_;
        int rc = zrhttp__parseLines(&lines, buf_, nullptr, &held, &kCallbacks, part);
        // What the splitter has not used up remains as the window; after the last header line that
        // is the start of the content.
        len_ = held;
        if (rc == 0) {
            zrlog__print(kTag, ZRLOG_DEBUG2, "END OF HEADER");
            part->headerDone_ = true;
            break;
        }
        if (rc != ZR_EAGAIN) {
            part->ended_ = true;
            break;
        }
        zrlog__print(kTag, ZRLOG_DEBUG2, "HDR Loop [%d bytes buffered]...", int(len_));
        if (len_ >= kBufSize) {
            part->ended_ = true;  // one header line longer than the window
            break;
        }
        size_t before = len_;
        int f = fill();
        // No progress means no more header can come. fill also adds nothing while more than 4096
        // bytes wait, so an unfinished header line beyond that size ends the part here, before the
        // window is full.
        if (f < 0 || (len_ == before && (eof_ || f == 0))) {
            part->ended_ = true;
            break;
        }
    }
    zrlog__print(kTag, ZRLOG_INFO, "Part Header Complete [%d bytes buffered]...", int(len_));
    current_ = part;
    *out = part;
    return 0;
}

// Hands out content up to the next boundary but leaves the boundary in the window for nextPart.
// That is why reads after the end keep answering 0. If the input stops without a boundary, the
// bytes still buffered are handed out first and the following read answers ZR_EIO.
int Part::read(void* buffer, int n) {
    if (ended_) return ZR_EIO;
    if (n <= 0) return 0;
    Parser* p = p_.get();
    bool atEnd = false;
    if (p->len_ < p->blen_ + 4) {
        int f = p->fill();
        if (f < 0) return f;
        atEnd = p->eof_;
    }
    size_t give = 0;
    for (;;) {
        int rc = p->check();
        if (rc) return rc;
        long k = p->find();
        if (k >= 0) {
            size_t end = size_t(k);
            const char* w = p->win();
            // The boundary is stored without its leading "--", so the dashes and the line break
            // before it are still in front of the match and must not reach the reader. The longest
            // form is tried first, since the shorter ones are its endings. In "abc\r\n--" plus
            // boundary the match is at 7 and the content ends at 3.
            if (end >= 4 && memcmp(w + end - 4, "\r\n--", 4) == 0)
                end -= 4;
            else if (end >= 3 && memcmp(w + end - 3, "\n--", 3) == 0)
                end -= 3;
            else if (end >= 2 && memcmp(w + end - 2, "--", 2) == 0)
                end -= 2;
            else if (end >= 2 && memcmp(w + end - 2, "\r\n", 2) == 0)
                end -= 2;
            else if (end >= 1 && w[end - 1] == '\n')
                end -= 1;
            give = end < size_t(n) ? end : size_t(n);
            zrlog__print(kTag, ZRLOG_INFO,
                         "<<<< READ(0x%x) -- Boundary In Buffer %d (0x%x) -- (0x%x)...", n, int(k),
                         unsigned(end), unsigned(give));
            break;
        }
        // A delimiter may be split between two reads: up to four bytes of line break and dashes,
        // then the boundary. That many bytes are held back until more arrives. With a 10-byte
        // boundary and 100 bytes buffered, 86 may go out. At the end of input nothing more can
        // arrive and the tail is released.
        size_t keep = p->blen_ + 4;
        size_t avail = p->eof_ || atEnd ? p->len_ : (p->len_ > keep ? p->len_ - keep : 0);
        give = avail < size_t(n) ? avail : size_t(n);
        if (give > 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "<<<< READ(0x%x) -- No Boundary Yet %d (0x%x)...", n,
                         int(give), unsigned(p->len_));
            break;
        }
        size_t before = p->len_;
        int f = p->fill();
        if (f < 0) return f;
        // At the end of input the remaining bytes get one more pass, which releases the tail that
        // was held back.
        if (f == 0 && p->len_ == before) {
            if (p->eof_ && p->len_ > 0 && !atEnd) {
                atEnd = true;
                continue;
            }
            zrlog__print(kTag, ZRLOG_ERROR, "<<<< READ(0x%x) -- Reach EOF before boundary!", n);
            ended_ = true;
            return ZR_EIO;
        }
    }
    if (give == 0) return 0;
    memcpy(buffer, p->win(), give);
    p->drop(give);
    return int(give);
}

}  // namespace

int KTMultipartParser__new(IKTMultipartParser** out, const char* boundary, IKTStream* source) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!boundary || !source || !*boundary || strlen(boundary) > kBoundaryMax) return ZR_EINVAL;
    *out = new Parser(boundary, source);
    return 0;
}

int KTMultipart__boundaryOf(const char* contentType, char* out, size_t room) {
    // Set first so that each early exit leaves an empty text.
    out[0] = '\0';
    const char* at = contentType ? strcasestr(contentType, "boundary") : nullptr;
    if (at) at = strchr(at, '=');
    if (!at) return 0;
    ++at;
    while (*at == ' ' || *at == '\t') ++at;
    size_t n = strcspn(at, ";");
    while (n > 0 && (at[n - 1] == ' ' || at[n - 1] == '\t')) --n;
    // Needs two characters, or a lone quote would count as both the opening and the closing one.
    if (n >= 2 && at[0] == '"' && at[n - 1] == '"') {
        ++at;
        n -= 2;
    }
    if (n >= room) return ZR_ENOSPC;
    memcpy(out, at, n);
    out[n] = '\0';
    return int(n);
}

int KTMultipart__hasUnsafeChars(const char* text, int n) {
    if (!text) return 0;
    for (int i = 0; (n < 0 || i < n) && text[i]; ++i) {
        // isalnum is undefined for negative values, which a plain char above 127 can be.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (isalnum(c) || strchr("-./:%_~", c)) continue;
        return 1;
    }
    return 0;
}
