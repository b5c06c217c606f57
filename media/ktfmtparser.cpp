// The format parser front: feeds each read's bytes to the implementation chosen on the first
// bytes, carrying a short remainder between reads.
#include "media/ktfmtparser.h"

#include <cstring>
#include <string>

#include "core/ktfilestream.h"
#include "media/ktfmtimpl_aac.h"
#include "media/ktfmtimpl_exif.h"
#include "media/ktfmtimpl_id3.h"
#include "media/ktfmtqbxcprobe.h"
#include "media/ktfmtraw.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTFMT";
constexpr int kReadSize = 4096;
// The carry must keep room for at least one new byte, so a remainder of 255 bytes can wait for the
// next read while 256 is refused.
constexpr int kCarrySize = 256;
// An implementation that answers 0 without using a byte changes its own step; this many such
// answers in a row can only be a loop.
constexpr int kIdleCallsLimit = 64;

// This list only decides whether a parser is created. Which implementation runs is decided later
// from the bytes, so a listed type can still end in the failed state.
const char* const kMimeWhitelist[] = {
    "image/jpeg", "image/jpg", "audio/mpeg",  "audio/mpg", "audio/mp3",
    "audio/aac",  "audio/mp4", "audio/x-m4a", "video/mp4", "video/quicktime",
};

// Pairs a stream with a MIME type under one object. Both faces share one reference count, and the
// object holds its own reference on the inner stream until close.
class KTStreamWithMimeType : public KTObjImpl<IKTStream, IKTObjWithMimeType> {
  public:
    KTStreamWithMimeType(IKTStream* inner, const char* mimeType)
        : inner_(KTRef<IKTStream>::retain(inner)), mimeType_(mimeType) {}

    // IKTObj is answered through the stream face, because a plain cast to IKTObj would be
    // ambiguous with two bases deriving from it.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        if (iid == KTTYPE_IID_IKTOBJWITHMIMETYPE)
            return KTObj__answer(static_cast<IKTObjWithMimeType*>(this), out);
        return ZR_ENOENT;
    }
    int read(void* buf, int len) override {
        return inner_ ? inner_->read(buf, len) : int(ZR_EBADSTATE);
    }
    int write(const void* buf, int len) override {
        return inner_ ? inner_->write(buf, len) : int(ZR_EBADSTATE);
    }
    int64_t seek(int64_t offset, int whence) override {
        return inner_ ? inner_->seek(offset, whence) : int(ZR_EBADSTATE);
    }
    int sync() override { return inner_ ? inner_->sync() : int(ZR_EBADSTATE); }
    // Once the inner stream is dropped, the forwarding calls answer ZR_EBADSTATE. A second close
    // finds nothing to close and gives the same answer, while the MIME type stays readable.
    int close() override {
        if (inner_) inner_->close();
        inner_.reset();
        return ZR_EHANDLED;
    }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return inner_ ? inner_->sendTo(dst, size) : int(ZR_EBADSTATE);
    }
    const char* getMimeType() override { return mimeType_.c_str(); }

  private:
    KTRef<IKTStream> inner_;
    std::string mimeType_;
};

// Bytes travel from read through feed to feedBatch, which picks an implementation on the first
// batch, finishes carried bytes in feedCarry and then works in place in runSlices. Findings come
// back through notifyItemFound into items_. info_ is the shared cursor: data, available and offset
// must move together.
class KTFmtParser : public KTObjImpl<IKTFormatParser, IKTFormatImplSink> {
  public:
    // The constructor cannot report that the items map was not made, so whoever creates a parser
    // must check valid() before handing it out.
    explicit KTFmtParser(IKTStream* source)
        : source_(KTRef<IKTStream>::retain(source)),
          items_(KTMap__new("FMTITEMS", 16, 16, nullptr)) {
        memset(&info_, 0, sizeof info_);
        // This pointer is borrowed, but an implementation takes its own reference on it. Parser
        // and implementation then hold each other until close releases impl_.
        info_.sink = this;
    }

    bool valid() const { return bool(items_); }
    // The probe of createWithImpl: the factory alone on `data`.
    int bindImpl(IKTFormatImplFact* factory, const uint8_t* data, int length);

    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTFormatParser*>(this), out);
        if (iid == KTTYPE_IID_IKTMAP && items_) return KTObj__answer<IKTMap>(items_.get(), out);
        return ZR_ENOENT;
    }

    int read(void* buf, int len) override;
    int write(const void* buf, int len) override {
        return source_ ? source_->write(buf, len) : int(ZR_EBADSTATE);
    }
    int64_t seek(int64_t offset, int whence) override;
    int sync() override { return source_ ? source_->sync() : int(ZR_EBADSTATE); }
    int close() override;
    // The copy runs with the parser itself as its source, so that the bytes pass through read and
    // get fed. Forwarding to source_->sendTo would bypass the implementation.
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__genericSendTo(this, dst, size);
    }

    int getState() override { return state_; }
    int64_t getWantedOffset() override { return info_.wantedOffset; }
    // After close the answer is still 0 but *out is null, so callers must test the pointer as well
    // as the code.
    int getResults(IKTMap** out) override {
        if (!out) return ZR_EINVAL;
        *out = items_.get();
        if (*out) (*out)->upref();
        return 0;
    }
    int parseAll() override;
    // Afterwards read and seek answer ZR_EBADSTATE and parseAll pumps nothing, while the items
    // collected so far stay available.
    int releaseSource() override {
        source_.reset();
        return 0;
    }

    int notifyItemFound(const char* name, unsigned kttype, void* value) override;

  private:
    void setState(int next);
    void feed(const uint8_t* data, int length);
    int feedBatch(const uint8_t* data, int length);
    int locateImpl();
    int feedCarry(const uint8_t** data, int* length);
    int runSlices();
    // The caller must have checked that used lies between 0 and available. Moving all three fields
    // keeps offset equal to the file offset of data[0].
    void advance(int used) {
        info_.available -= used;
        info_.data += used;
        info_.offset += used;
    }
    void fillFileName();

    KTRef<IKTStream> source_;
    KTFormatImplInfo_t info_;
    KTRef<IKTFormatImpl> impl_;
    KTRef<KTMap> items_;
    int state_ = KTFMT_STATE_INSTEP;
    bool closed_ = false;
    uint8_t carry_[kCarrySize];
    int carryLength_ = 0;
    int64_t carryOffset_ = 0;  // the file offset of carry_[0]
    int64_t fileOffset_ = 0;   // the file offset of the next byte the source gives
    // While the state is SEEKING, this is the file offset of the first byte to hand to the
    // implementation again.
    int64_t syncTarget_ = 0;
    char fileName_[1024] = {0};
};

// COMPLETE and FAILED are final. SEEKING may follow SEEKING, since a second seek can come before
// the first has synced; INSTEP to INSTEP is refused as no change.
void KTFmtParser::setState(int next) {
    if (state_ == KTFMT_STATE_COMPLETE || state_ == KTFMT_STATE_FAILED ||
        (state_ == KTFMT_STATE_INSTEP && next == KTFMT_STATE_INSTEP)) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Invalid FP state change %d ==> %d\n", state_, next);
        return;
    }
    zrlog__print(kTag, 19, "FP state change %d ==> %d\n", state_, next);
    state_ = next;
}

void KTFmtParser::fillFileName() {
    // Cleared first so that a source without a file interface, or with an empty name, shows as
    // null. Otherwise the pointer refers to the parser's own buffer and stays valid as long as the
    // parser.
    info_.fileName = nullptr;
    KTRef<IKTFileStream> file;
    if (!source_ || file.query(source_.get(), KTTYPE_IID_IKTFILESTREAM) != 0) return;
    if (file->getFileName(fileName_, sizeof fileName_) >= 0 && fileName_[0])
        info_.fileName = fileName_;
}

int KTFmtParser::bindImpl(IKTFormatImplFact* factory, const uint8_t* data, int length) {
    fillFileName();
    info_.data = data;
    info_.available = length;
    info_.offset = 0;
    info_.used = 0;
    IKTFormatImpl* found = nullptr;
    if (factory->probe(&info_, &found) < 0 || !found) return ZR_ENOENT;
    impl_.reset(found);
    // The bytes are fed again from the start after the source is sought back.
    info_.data = nullptr;
    info_.available = 0;
    info_.used = 0;
    return 0;
}

// The caller gets the source's answer unchanged even when parsing fails on these bytes; a parse
// failure shows only in getState.
int KTFmtParser::read(void* buf, int len) {
    if (!source_) return ZR_EBADSTATE;
    int n = source_->read(buf, len);
    if (n > 0) feed(static_cast<const uint8_t*>(buf), n);
    return n;
}

int64_t KTFmtParser::seek(int64_t offset, int whence) {
    if (!source_) return ZR_EBADSTATE;
    int64_t before = fileOffset_;
    int64_t result = source_->seek(offset, whence);
    if (state_ != KTFMT_STATE_COMPLETE && state_ != KTFMT_STATE_FAILED) {
        setState(KTFMT_STATE_SEEKING);
        // A requested offset wins; otherwise feeding resumes where reading stood. If a caller at
        // 8192 seeks to 0 with nothing requested, the bytes from 0 to 8191 are skipped as already
        // seen and feeding goes on at 8192.
        syncTarget_ = info_.wantedOffset > 0 ? info_.wantedOffset : before;
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE, "Invalid FP state change %d ==> %d\n", state_,
                     KTFMT_STATE_SEEKING);
    }
    if (result >= 0) fileOffset_ = result;
    carryLength_ = 0;
    return result;
}

int KTFmtParser::close() {
    // Set before the implementation is released, so that anything it might still report on its way
    // out is discarded by notifyItemFound.
    closed_ = true;
    int rc = 0;
    if (source_) rc = source_->close();
    // Releasing the implementation breaks the reference cycle with the parser. Without this step
    // neither would be freed.
    impl_.reset();
    items_.reset();
    return rc;
}

// A result of 0 does not mean the implementation finished: the source may have ended early, a seek
// may have failed or parsing may have stopped in FAILED. Callers tell these apart with getState.
int KTFmtParser::parseAll() {
    int64_t total = 0;
    int rc = 0;
    uint8_t buf[kReadSize];
    while (state_ != KTFMT_STATE_COMPLETE && state_ != KTFMT_STATE_FAILED && source_) {
        // The request stays set until the next probe or parseSlice call clears it. After the seek,
        // the read starts exactly at the sync target, so nothing is skipped.
        if (info_.wantedOffset > 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] Parser wants offset %lld\n",
                         (long long)info_.wantedOffset);
            if (seek(info_.wantedOffset, KTSTREAM_SEEK_SET) < 0) break;
        }
        int n = read(buf, sizeof buf);
        if (n <= 0) {
            if (n < 0) rc = n;
            break;
        }
        total += n;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] Done pumping, fpstate=%d, tnr=%lld\n", state_,
                 (long long)total);
    return rc;
}

int KTFmtParser::notifyItemFound(const char* name, unsigned kttype, void* value) {
    if (closed_ || !items_) {
        zrlog__print(kTag, ZRLOG_WARNING, "notifyItemFound: CLOSED\n");
        return 0;
    }
    if (!name) return 0;
    if (kttype != KTTYPE_STRING) {
        items_->setAtKey(name, kttype, value, 0);
        return 0;
    }
    const char* text = static_cast<const char*>(value);
    if (!text) text = "";
    // Blanks are cut from both ends: for a space, a tab, "Abba" and a space, begin is 2 and end
    // drops from 7 to 6, leaving four characters. Text of blanks alone gives begin equal to end
    // and is not stored, so it cannot replace an earlier value.
    size_t begin = strspn(text, " \t");
    size_t end = strlen(text);
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end == begin) {
        zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] Item '%s' (EMPTY)\n", name);
        return 0;
    }
    std::string trimmed(text + begin, end - begin);
    zrlog__print(kTag, 18, "[FMT] Item '%s': '%s'\n", name, trimmed.c_str());
    items_->setStringAtKey(name, trimmed.c_str(), 0);
    return 0;
}

void KTFmtParser::feed(const uint8_t* data, int length) {
    int64_t batchOffset = fileOffset_;
    // Counted before the early returns, so the offset stays right for bytes that are skipped or
    // arrive after parsing ended.
    fileOffset_ += length;
    if (state_ == KTFMT_STATE_COMPLETE || state_ == KTFMT_STATE_FAILED) return;
    if (state_ == KTFMT_STATE_SEEKING) {
        // The batch starts beyond the target, so the bytes in between are missing. Nothing is fed
        // until a later seek leads back to the target or sets another.
        if (batchOffset > syncTarget_) return;
        // With a target of 5000 and a batch of 4096 bytes at 4096, skip is 904 and the remaining
        // 3192 bytes are fed from offset 5000. A skip not below the length drops the whole batch,
        // which also makes the later cast to int lossless.
        int64_t skip = syncTarget_ - batchOffset;
        if (skip >= length) {
            if (skip == length) {
                zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] Synced after seek: %lld\n",
                             (long long)syncTarget_);
                setState(KTFMT_STATE_INSTEP);
            }
            return;
        }
        data += skip;
        length -= int(skip);
        batchOffset = syncTarget_;
        zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] Synced after seek: %lld\n",
                     (long long)syncTarget_);
        setState(KTFMT_STATE_INSTEP);
    }
    // These point into the caller's buffer and hold only during this call, which is why feedBatch
    // copies any unused tail into carry_.
    info_.data = data;
    info_.available = length;
    info_.offset = batchOffset;
    int rc = feedBatch(data, length);
    // Here 0 means finished, unlike parseSlice, where 0 means go on. KTFMT_MORE leaves the state
    // alone so the next read continues.
    if (rc == 0) {
        setState(KTFMT_STATE_COMPLETE);
    } else if (rc != KTFMT_MORE) {
        setState(KTFMT_STATE_FAILED);
    }
}

// The first factory that recognises the data wins, so table order matters. Only one batch is ever
// probed: if none accepts it, the parser goes to FAILED and later reads are not tried.
int KTFmtParser::locateImpl() {
    zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] Locating parser implementation\n");
    fillFileName();
    for (IKTFormatImplFact* const* fact = KTFmtParser__implTable(); *fact; ++fact) {
        // Reset for each candidate, so that values left by a factory that declined cannot affect
        // the next one.
        info_.used = 0;
        info_.wantedOffset = 0;
        IKTFormatImpl* found = nullptr;
        if ((*fact)->probe(&info_, &found) < 0 || !found) continue;
        impl_.reset(found);
        zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] Found parser implementation: '%s'\n",
                     (*fact)->name());
        // A probe may pass over leading bytes before the data it wants. A count outside the batch
        // is ignored, and parsing then starts at the first byte.
        if (info_.used > 0 && info_.used <= info_.available) advance(info_.used);
        info_.used = 0;
        return 0;
    }
    return ZR_ENOENT;
}

// Presents the carried bytes, topped up from the batch, until the carried ones are used; then
// leaves *data and *length at what is left of the batch.
int KTFmtParser::feedCarry(const uint8_t** data, int* length) {
    // carried is below kCarrySize, so at least one new byte fits. With 100 carried and 4096 in the
    // batch, take is 156; if the slices use 130 bytes, 30 of them came from the batch, which
    // continues with 4066 left.
    const int carried = carryLength_;
    const int take = *length < kCarrySize - carried ? *length : kCarrySize - carried;
    memcpy(carry_ + carried, *data, size_t(take));
    carryLength_ += take;
    info_.data = carry_;
    info_.available = carryLength_;
    info_.offset = carryOffset_;
    int idle = 0;
    while (carryLength_ - info_.available < carried) {
        info_.used = 0;
        info_.wantedOffset = 0;
        int rc = impl_->parseSlice(&info_);
        if (rc == KTFMT_MORE) {
            if (take == *length && carryLength_ < kCarrySize) {
                // The whole batch went into the carry buffer and it still has room: wait.
                memmove(carry_, info_.data, size_t(info_.available));
                carryOffset_ = info_.offset;
                carryLength_ = info_.available;
                *length = 0;
                return KTFMT_MORE;
            }
            // Reached only with a full carry buffer, since a batch that did not fit entirely has
            // filled it too.
            zrlog__print(kTag, ZRLOG_WARNING, "[BUF] Can't buffer enough!!\n");
            return ZR_ENOMEM;
        }
        if (rc == KTFMT_DONE) return 0;
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "[BUF] ERROR: %d\n", rc);
            return rc;
        }
        if (info_.used < 0 || info_.used > info_.available) return ZR_EBADSTATE;
        if (info_.used == 0 && ++idle > kIdleCallsLimit) return ZR_EBADSTATE;
        if (info_.used > 0) idle = 0;
        advance(info_.used);
    }
    // info_ now stands at the first unused byte, which lies in the batch.
    const int fromBatch = carryLength_ - info_.available - carried;
    carryLength_ = 0;
    *data += fromBatch;
    *length -= fromBatch;
    info_.data = *data;
    info_.available = *length;
    // Distinguishes going on with the batch from 0, which means the implementation is done;
    // feedBatch returns at once on 0 or less.
    return 1;
}

int KTFmtParser::runSlices() {
    int idle = 0;
    while (info_.available > 0) {
        info_.used = 0;
        // A requested offset survives only from the last call on a batch. If bytes remain after an
        // answer of 0, the next round clears it, so an implementation that wants to jump must use
        // up the batch or answer KTFMT_MORE.
        info_.wantedOffset = 0;
        int rc = impl_->parseSlice(&info_);
        if (rc != 0) return rc;
        // Checked before advance, which would otherwise move the data pointer outside the batch.
        if (info_.used < 0 || info_.used > info_.available) return ZR_EBADSTATE;
        // The count restarts whenever bytes are used, so it is the 65th idle answer in a row that
        // fails.
        if (info_.used == 0 && ++idle > kIdleCallsLimit) return ZR_EBADSTATE;
        if (info_.used > 0) idle = 0;
        advance(info_.used);
    }
    return KTFMT_MORE;
}

int KTFmtParser::feedBatch(const uint8_t* data, int length) {
    if (!impl_) {
        int rc = locateImpl();
        if (rc != 0) return rc;
        // The probe may have advanced info_ past leading bytes, so the local copies must be taken
        // again.
        data = info_.data;
        length = info_.available;
    }
    if (carryLength_ > 0) {
        int rc = feedCarry(&data, &length);
        if (rc <= 0) return rc;
    }
    int rc = info_.available > 0 ? runSlices() : KTFMT_MORE;
    if (rc == KTFMT_MORE) {
        if (info_.available >= kCarrySize) {
            zrlog__print(kTag, ZRLOG_WARNING, "[FMT] Can't buffer enough!!\n");
            return ZR_ENOMEM;
        }
        // Copied because the caller's buffer may be reused before the next read. When the batch
        // was used up this copies nothing and leaves the carry empty.
        memcpy(carry_, info_.data, size_t(info_.available));
        carryLength_ = info_.available;
        carryOffset_ = info_.offset;
        return KTFMT_MORE;
    }
    if (rc == KTFMT_DONE) return 0;
    zrlog__print(kTag, ZRLOG_WARNING, "[FMT] ERROR: %d\n", rc);
    return rc;
}

}  // namespace

int KTStreamWithMimeType__new(IKTStream* inner, const char* mimeType, IKTStream** out) {
    if (out) *out = nullptr;
    // The MIME type goes straight into a std::string, which must not be built from a null pointer.
    if (!inner || !mimeType || !out) return ZR_EINVAL;
    *out = new KTStreamWithMimeType(inner, mimeType);
    return 0;
}

int KTFmtParser__create(IKTStream* source, const char* mimeType, IKTFormatParser** out) {
    if (out) *out = nullptr;
    if (!source || !out) return ZR_EINVAL;
    if (mimeType) {
        bool served = false;
        // The comparison is exact, so a different letter case or an added parameter makes the type
        // unserved.
        for (const char* type : kMimeWhitelist) served = served || strcmp(type, mimeType) == 0;
        if (!served) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "[FMT] No format implementation for '%s'\n",
                         mimeType);
            return ZR_EUNSUPP;
        }
    }
    KTRef<KTFmtParser> parser(new KTFmtParser(source));
    if (!parser->valid()) return ZR_ENOMEM;
    *out = parser.release();
    return 0;
}

int KTFmtParser__createWithImpl(IKTStream* source, IKTFormatImplFact* factory,
                                IKTFormatParser** out) {
    if (out) *out = nullptr;
    if (!source || !factory || !out) return ZR_EINVAL;
    KTRef<KTFmtParser> parser(new KTFmtParser(source));
    if (!parser->valid()) return ZR_ENOMEM;
    const int64_t start = source->seek(0, KTSTREAM_SEEK_CUR);
    if (start < 0) return int(start);
    uint8_t head[kReadSize];
    int got = 0;
    // A single read may return less than asked, so reading goes on until the buffer is full or the
    // source ends. A short source is probed with what it has.
    while (got < kReadSize) {
        int n = source->read(head + got, kReadSize - got);
        if (n < 0) return n;
        if (n == 0) break;
        got += n;
    }
    // The source is sought directly, not through the parser, so the parser stays in step and its
    // first read feeds these bytes again.
    int64_t back = source->seek(start, KTSTREAM_SEEK_SET);
    if (back < 0) return int(back);
    if (parser->bindImpl(factory, head, got) != 0) {
        parser->close();
        return ZR_ENOENT;
    }
    *out = parser.release();
    return 0;
}

IKTFormatImplFact* const* KTFmtParser__implTable() {
    // The closing null ends the loop in locateImpl, so new factories must go before it, placed by
    // which should be asked first.
    static IKTFormatImplFact* const table[] = {
        KTFmtImplFactRaw__get(),       KTFmtImplFactId3__get(), KTFmtImplFactExif__get(),
        KTFmtImplFactQBXCProbe__get(), KTFmtImplFactAac__get(), nullptr};
    return table;
}
