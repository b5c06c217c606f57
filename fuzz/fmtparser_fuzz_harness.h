// The format parser fuzz targets' common run: the bytes as a file, pumped through a parser bound
// to one implementation (or probing them all), once by parseAll and once read through in uneven
// pieces so that units cross reads. Every item must be a text or an object; nothing may read
// outside the bytes, hang or leak.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/ktfmtparser.h"

inline void qbfuzz_fmtRun(const uint8_t* data, size_t size, IKTFormatImplFact* factory) {
    if (size == 0 || size > (1 << 24)) return;
    std::vector<uint8_t> copy(data, data + size);
    for (int pass = 0; pass < 2; ++pass) {
        KTMemStream* mem = nullptr;
        if (KTMemStream__new(&mem, copy.data(), int(copy.size()), KTMEMSTREAM_READ) != 0) return;
        KTRef<IKTStream> source(mem);
        KTRef<IKTFormatParser> parser;
        const int rc = factory ? KTFmtParser__createWithImpl(source.get(), factory, parser.put())
                               : KTFmtParser__create(source.get(), nullptr, parser.put());
        if (rc != 0) continue;
        if (pass == 0) {
            parser->parseAll();
        } else {
            uint8_t buf[4096];
            int length = 1 + data[0] % 97;
            while (parser->read(buf, length) > 0) length = length * 7 % 4096 + 1;
        }
        KTRef<IKTMap> items;
        parser->getResults(items.put());
        KTMap__forEach(items.get(), [](const char*, unsigned kttype, void* value) {
            if (!value) abort();
            if (kttype != KTTYPE_STRING && kttype != KTTYPE_IID_IKTSTREAM) abort();
        });
        parser->close();
    }
}
