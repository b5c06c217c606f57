// ktsoaprecords: a reader of SOAP answers that hold a page of records (KTSoapRecordPage): the
//   method's response element with texts and one list element of flat records, each a run of
//   text elements. It reads the received body once, in place: names and texts stay in the body,
//   terminated where their markup was, with the texts as the command parser makes them (blanks
//   trimmed unless typed xsd:string, references replaced, name prefixes dropped).
// Threads: an object belongs to one caller at a time. One that ends leaves its body buffer to
//   the next page made on the same thread.
// Ownership: the page keeps the body of the answer it took; names and texts it hands out are
//   borrowed until the next readBody or clear.
// Errors: readBody answers 0 when it took the body, -16 (ZR_EUNSUPP) for any other shape (then
//   the command parser reads the same bytes, so every answer gives the caller what it gave before:
//   faults, comments, markup the parser refuses, a repeated field, an empty list or record,
//   text beside elements, elements nested deeper), -19 (ZR_ENOMEM).
// Why a reader of its own: a listing page holds thousands of elements; making a map per record
//   and a string per element costs several times what the bytes cost to receive.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/ktsoap.h"

class KTSoapRecordPage final : public IKTSoapBodyReader {
  public:
    // listName: the response's list element (local name, e.g. "files").
    explicit KTSoapRecordPage(const char* listName);
    ~KTSoapRecordPage();
    KTSoapRecordPage(const KTSoapRecordPage&) = delete;
    KTSoapRecordPage& operator=(const KTSoapRecordPage&) = delete;

    struct Field {
        const char* name;   // local name, terminated
        const char* value;  // terminated
    };

    // The response's texts go into result (as the command parser puts them); the records stay
    // here.
    int readBody(const char* method, std::vector<char>* body, size_t length,
                 KTMap* result) override;
    // Forgets the page (taken() false).
    void clear();
    bool taken() const { return taken_; }
    size_t recordCount() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    // The fields of record `index` in their order; *count their number. Requires: index below
    // recordCount().
    const Field* record(size_t index, size_t* count) const {
        *count = starts_[index + 1] - starts_[index];
        return fields_.data() + starts_[index];
    }

  private:
    struct Scratch;

    std::string listName_;
    // What a scan notes, kept from page to page with its room (pages of a listing are alike).
    std::unique_ptr<Scratch> scratch_;
    std::vector<char> body_;
    std::vector<Field> fields_;
    std::vector<size_t> starts_;  // record i: fields_[starts_[i]] up to fields_[starts_[i + 1]]
    bool taken_ = false;
};
