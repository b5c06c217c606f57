// What a format parser reports for a stream, gathered for the parser tests: its string items,
// its embedded picture (the last one, read whole) and its final state.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/ktmap.h"
#include "media/ktfmtparser.h"

namespace fmttest {

struct Parsed {
    std::map<std::string, std::string> items;  // string items only
    std::string pictureKey;
    std::string pictureMime;
    std::string picture;
    int state = 0;
};

// Pumps `source` through a parser for `mime` (null: probed). A parser that cannot be made or
// fails to pump is a test failure; what it reported so far is answered.
inline Parsed parse(IKTStream* source, const char* mime) {
    Parsed result;
    KTRef<IKTFormatParser> parser;
    EXPECT_EQ(KTFmtParser__create(source, mime, parser.put()), 0);
    if (!parser) return result;
    EXPECT_EQ(parser->parseAll(), 0);
    result.state = parser->getState();
    KTRef<IKTMap> items;
    parser->getResults(items.put());
    KTMap__forEach(items.get(), [&](const char* key, unsigned kttype, void* value) {
        if (kttype == KTTYPE_STRING) {
            result.items[key] = static_cast<const char*>(value);
            return;
        }
        KTRef<IKTStream> stream;
        KTRef<IKTObjWithMimeType> typed;
        ASSERT_EQ(stream.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTSTREAM), 0) << key;
        ASSERT_EQ(typed.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTOBJWITHMIMETYPE), 0);
        result.pictureKey = key;
        result.pictureMime = typed->getMimeType();
        result.picture.clear();
        char buf[65536];
        int n;
        while ((n = stream->read(buf, sizeof buf)) > 0) result.picture.append(buf, size_t(n));
    });
    parser->close();
    return result;
}

}  // namespace fmttest
