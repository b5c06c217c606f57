// Codecs are checked against python3's standard library (base64, binascii, uuid, calendar,
// time) run as a child process, on random data; malformed input is refused without reading
// past the given length (the buffers are sized exactly, so ASan sees any overrun).
#include "runtime/zrcodec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "tests/support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

using qbtest::runPython;
using qbtest::toHex;

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // getline yields no field after a final tab. An empty buffer makes Python print a lone tab,
    // which reads as one empty field; this adds the second, so callers can insist on an exact
    // field count.
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    return fields;
}

// Random buffers of every small length and a spread of larger ones; sizes 0 to 5 and 16 come
// first so that each partial group is covered.
std::vector<Bytes> randomBuffers(unsigned seed, size_t count) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        // Lengths run 0 to 17 in order, then fall anywhere from 0 to 199. The output of mt19937 is
        // fixed by the C++ standard, so a seed gives the same buffers on each run.
        size_t len = i < 18 ? i : rng() % 200;
        Bytes b(len);
        for (auto& c : b) c = uint8_t(rng());
        out.push_back(b);
    }
    return out;
}

// An empty buffer still gets a line of its own, which keeps line i of Python's answer matched to
// buffers[i].
std::string hexLines(const std::vector<Bytes>& buffers) {
    std::string s;
    for (const auto& b : buffers) s += toHex(b) + "\n";
    return s;
}

// Text copied to a heap block of exactly its length, without a terminator.
std::vector<char> exact(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

// Encodes in two passes: a null output with no room returns the room to provide, then the real
// call returns the characters written. The first figure counts whole groups of 8, so the string is
// trimmed afterwards: two bytes ask for 8 characters but produce 4.
std::string encode32(const Bytes& b) {
    int need = zrbase32__encode(b.data(), b.size(), nullptr, 0);
    std::string out(size_t(need), '\0');
    int n = zrbase32__encode(b.data(), b.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    out.resize(size_t(n));
    return out;
}

// Sizes and trims as encode32 does, with groups of 4. Without padding, 7 bytes ask for 12
// characters and produce 10.
std::string encode64(const Bytes& b, int flags) {
    int need = zrbase64__encode(b.data(), b.size(), nullptr, 0, flags);
    std::string out(size_t(need), '\0');
    int n = zrbase64__encode(b.data(), b.size(), out.data(), out.size(), flags);
    EXPECT_GE(n, 0);
    out.resize(size_t(n));
    return out;
}

// The sizing call already validates the text, so its result, a byte count or a negative error, is
// what *rc receives, and bad text never reaches the second call. Unlike the encoder's figure, this
// one must be exact: the second call has to return the same number.
Bytes decode32(const std::string& text, int* rc = nullptr) {
    auto in = exact(text);
    int need = zrbase32__decode(in.data(), ptrdiff_t(in.size()), nullptr, 0);
    if (rc) *rc = need;
    if (need < 0) return {};
    Bytes out(static_cast<size_t>(need));
    int n = zrbase32__decode(in.data(), ptrdiff_t(in.size()), out.data(), out.size());
    EXPECT_EQ(n, need);
    return out;
}

// Same two steps as decode32. No flags are passed, so the decoder itself has to cope with both
// alphabets and with missing padding.
Bytes decode64(const std::string& text, int* rc = nullptr) {
    auto in = exact(text);
    int need = zrbase64__decode(in.data(), ptrdiff_t(in.size()), nullptr, 0);
    if (rc) *rc = need;
    if (need < 0) return {};
    Bytes out(static_cast<size_t>(need));
    int n = zrbase64__decode(in.data(), ptrdiff_t(in.size()), out.data(), out.size());
    EXPECT_EQ(n, need);
    return out;
}

// Shared start of the scripts that take buffers: `rows` holds one bytes object per input line, in
// order.
const char kPyPrelude[] =
    "import sys, base64, binascii, uuid, calendar, time\n"
    "rows = [binascii.unhexlify(l.strip()) for l in sys.stdin]\n";

TEST(ZrCodec, Base32MatchesPythonWithTheSystemAlphabet) {
    // The expected text is Python's standard base32 with its alphabet mapped to one that lacks I,
    // O, 0 and 1. Value 8 is thus J instead of I, and value 31 is 9 instead of 7. The encoder must
    // leave out the padding, while the decoder must take the text with or without it.
    auto buffers = randomBuffers(32, 400);
    auto lines = runPython(std::string(kPyPrelude) +
                               "t = str.maketrans('ABCDEFGHIJKLMNOPQRSTUVWXYZ234567',"
                               " 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789')\n"
                               "for r in rows:\n"
                               "    p = base64.b32encode(r).decode().translate(t)\n"
                               "    print(p.rstrip('=') + '\\t' + p)\n",
                           hexLines(buffers));
    ASSERT_EQ(lines.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        auto fields = split(lines[i]);
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(encode32(buffers[i]), fields[0]) << "length " << buffers[i].size();
        EXPECT_EQ(decode32(fields[0]), buffers[i]);
        EXPECT_EQ(decode32(fields[1]), buffers[i]) << "padded text " << fields[1];
    }
}

TEST(ZrCodec, Base64MatchesPythonInBothAlphabets) {
    auto buffers = randomBuffers(64, 400);
    // Here altchars puts '_' in place of '+' (value 62) and '-' in place of '/' (value 63). That
    // is the reverse of the usual URL-safe alphabet, so Python's urlsafe_b64encode would not give
    // matching text.
    auto lines = runPython(std::string(kPyPrelude) +
                               "for r in rows:\n"
                               "    print(base64.b64encode(r).decode() + '\\t' +"
                               " base64.b64encode(r, altchars=b'_-').decode())\n",
                           hexLines(buffers));
    ASSERT_EQ(lines.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        auto fields = split(lines[i]);
        ASSERT_EQ(fields.size(), 2u);
        std::string std64 = fields[0], url64 = fields[1];
        // When there is no '=', find returns npos and substr keeps the whole string.
        auto unpadded = [](std::string s) { return s.substr(0, s.find('=')); };
        EXPECT_EQ(encode64(buffers[i], 0), std64);
        EXPECT_EQ(encode64(buffers[i], ZRBASE64_URL), url64);
        EXPECT_EQ(encode64(buffers[i], ZRBASE64_NOPAD), unpadded(std64));
        EXPECT_EQ(encode64(buffers[i], ZRBASE64_NOPAD | ZRBASE64_URL), unpadded(url64));
        for (const auto& text : {std64, url64, unpadded(std64), unpadded(url64)})
            EXPECT_EQ(decode64(text), buffers[i]) << text;
    }
}

TEST(ZrCodec, HexAndUuidMatchPython) {
    auto buffers = randomBuffers(16, 200);
    // A UUID needs exactly 16 bytes: longer buffers are cut and shorter ones filled up with 0x5a.
    for (auto& b : buffers) b.resize(16, 0x5a);
    auto lines = runPython(std::string(kPyPrelude) +
                               "for r in rows:\n"
                               "    u = uuid.UUID(bytes=r)\n"
                               "    print(binascii.hexlify(r).decode() + '\\t' + str(u) + '\\t' +"
                               " str(u).upper())\n",
                           hexLines(buffers));
    ASSERT_EQ(lines.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        auto f = split(lines[i]);
        ASSERT_EQ(f.size(), 3u);
        char text[40];
        // The returned length leaves out the terminator, which is written here because the buffer
        // has room to spare; the string comparison below depends on it.
        EXPECT_EQ(zrhex__encode(buffers[i].data(), 16, text, sizeof text), 32);
        EXPECT_EQ(std::string(text), f[0]);
        EXPECT_EQ(zruuid__format(buffers[i].data(), text, sizeof text, 0), 36);
        EXPECT_EQ(std::string(text), f[1]);
        EXPECT_EQ(zruuid__format(buffers[i].data(), text, sizeof text, ZRUUID_PLAIN), 32);
        EXPECT_EQ(std::string(text), f[0]);
        uint8_t back[16] = {};
        EXPECT_EQ(zruuid__parse(f[2].c_str(), back), 0);
        EXPECT_EQ(Bytes(back, back + 16), buffers[i]);
        Bytes dec(16);
        // The input is the upper-case UUID text with its dashes, so the hex decoder must skip four
        // dashes and turn 36 characters into 16 bytes.
        EXPECT_EQ(zrhex__decode(f[2].c_str(), dec.data(), dec.size()), 16);
        EXPECT_EQ(dec, buffers[i]);
    }
}

TEST(ZrCodec, EscapeAndHexDumpMatchAnIndependentRendering) {
    auto buffers = randomBuffers(99, 120);
    // Adds the characters that one of the renderings treats specially, and the neighbours of the
    // printable range: 0x20 and 0x7e are inside it, 0x7f and 0x80 outside.
    buffers.push_back(Bytes{'%', '&', '<', '>', 0, '\n', '\r', '\\', 0x7f, 0x80, 0x20, 0x7e});
    auto lines = runPython(
        std::string(kPyPrelude) +
            "def esc(r):\n"
            "    m = {0: '\\\\0', 10: '\\\\n', 13: '\\\\r', 92: '\\\\\\\\'}\n"
            "    return ''.join(m[c] if c in m else chr(c) if 32 <= c <= 126 else '\\\\x%02x' % c"
            " for c in r)\n"
            "def dump(r, base, xml):\n"
            "    out = ''\n"
            "    for o in range(0, len(r), 16):\n"
            "        ch = r[o:o+16]\n"
            "        cols = ''.join('%02x ' % c for c in ch) + '   ' * (16 - len(ch))\n"
            "        txt = ''\n"
            "        for c in ch:\n"
            "            s = chr(c) if 32 <= c <= 126 and c != 37 else '.'\n"
            "            if xml: s = {'&': '&amp;', '<': '&lt;', '>': '&gt;'}.get(s, s)\n"
            "            txt += s\n"
            "        out += '%08x: ' % (base + o) + cols + '  ' + txt + '\\n'\n"
            "    return out\n"
            "for r in rows:\n"
            "    print(binascii.hexlify(esc(r).encode('latin-1')).decode() + '\\t' +"
            " binascii.hexlify(dump(r, 0xfff0, 0).encode()).decode() + '\\t' +"
            " binascii.hexlify(dump(r, 0, 1).encode()).decode())\n",
        hexLines(buffers));
    ASSERT_EQ(lines.size(), buffers.size());
    // Python sends its renderings as hex because the dumps contain newlines, which would break the
    // scheme of one line per buffer.
    auto unhex = [](const std::string& h) {
        std::string s;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            s += char(std::stoi(h.substr(i, 2), nullptr, 16));
        return s;
    };
    // Appends, so the result does not depend on how the formatter splits its output into calls.
    // The target string arrives through ctx, which lets one callback serve both dumps.
    auto collect = [](void* ctx, const char* line, size_t n) {
        static_cast<std::string*>(ctx)->append(line, n);
        return int(n);
    };
    for (size_t i = 0; i < buffers.size(); ++i) {
        auto f = split(lines[i]);
        ASSERT_EQ(f.size(), 3u);
        std::string want = unhex(f[0]);
        // A null output measures the escaped length without the terminator, hence the extra byte
        // in `out` below.
        int full = zrcescape(nullptr, 0, buffers[i].data(), buffers[i].size());
        ASSERT_EQ(size_t(full), want.size());
        std::vector<char> out(want.size() + 1);
        EXPECT_EQ(zrcescape(out.data(), out.size(), buffers[i].data(), buffers[i].size()), full);
        EXPECT_EQ(std::string(out.data()), want);
        std::string dump, dumpXml;
        // Starting at 0xfff0 makes the second line's offset 00010000, which checks the carry past
        // 16 bits. In both modes '%' is shown as '.', but '&', '<' and '>' become entities only
        // with the XML flag.
        zrhexdump__format(collect, &dump, buffers[i].data(), buffers[i].size(), 0xfff0, 0);
        zrhexdump__format(collect, &dumpXml, buffers[i].data(), buffers[i].size(), 0,
                          ZRHEXDUMP_XML);
        EXPECT_EQ(dump, unhex(f[1]));
        EXPECT_EQ(dumpXml, unhex(f[2]));
    }
}

TEST(ZrCodec, InternetChecksumsMatchAnIndependentSum) {
    auto buffers = randomBuffers(1071, 200);
    for (auto& b : buffers) {
        // Twenty bytes is the shortest IPv4 header, so small buffers become packets with an empty
        // payload.
        if (b.size() < 20) b.resize(20, 0);
        // 0x45 means IP version 4 with a header of five 32-bit words, which is the 20 bytes the
        // Python side skips. Byte 9 is the protocol, 17 for UDP or 6 for TCP.
        b[0] = 0x45;
        b[9] = (b[1] & 1) ? 17 : 6;
    }
    // The payload sum also covers a pseudo-header built from the two addresses (bytes 12 to 19), a
    // zero, the protocol and the payload length. An odd tail counts as if followed by a zero byte.
    auto lines = runPython(
        std::string(kPyPrelude) +
            "def csum(d):\n"
            "    if len(d) % 2: d = d + b'\\0'\n"
            "    s = sum(int.from_bytes(d[i:i+2], 'big') for i in range(0, len(d), 2))\n"
            "    while s >> 16: s = (s & 0xffff) + (s >> 16)\n"
            "    return ~s & 0xffff\n"
            "for r in rows:\n"
            "    pl = r[20:]\n"
            "    pseudo = r[12:20] + bytes([0, r[9]]) + len(pl).to_bytes(2, 'big')\n"
            "    print('%d\\t%s' % (csum(r), csum(pseudo + pl).to_bytes(2, 'big').hex()))\n",
        hexLines(buffers));
    ASSERT_EQ(lines.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        auto f = split(lines[i]);
        ASSERT_EQ(f.size(), 2u);
        // Exactly sized heap copies: an odd payload must not be padded by writing past it.
        Bytes packet = buffers[i];
        EXPECT_EQ(zrinet__checksum(packet.data(), packet.size()), std::stoi(f[0]));
        // Takes the payload length, not the packet length. The result is compared byte by byte as
        // it lies in memory, since it is already in network order; the header-style checksum above
        // is compared as a plain number.
        uint16_t wire = zrinet__ipv4PayloadChecksum(packet.data(), packet.size() - 20);
        Bytes wireBytes(2);
        memcpy(wireBytes.data(), &wire, 2);
        EXPECT_EQ(toHex(wireBytes), f[1]) << "payload " << packet.size() - 20;
        // The packet must come back unchanged, so the pseudo-header may not be left behind in it.
        EXPECT_EQ(packet, buffers[i]);
    }
}

TEST(ZrCodec, TimegmMsMatchesPythonForAnyYear) {
    std::mt19937 rng(2038);
    std::vector<struct tm> dates;
    auto add = [&](int y, int mon, int d, int h, int mi, int s) {
        struct tm t = {};
        t.tm_year = y - 1900, t.tm_mon = mon, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi;
        t.tm_sec = s;
        dates.push_back(t);
    };
    add(1970, 0, 1, 0, 0, 0);
    // This second and the next date lie on either side of the largest signed 32-bit time,
    // 2147483647.
    add(2038, 0, 19, 3, 14, 8);
    add(2038, 0, 19, 3, 14, 7);
    add(2100, 1, 28, 23, 59, 59);
    add(2000, 1, 29, 12, 0, 0);
    // One second before the epoch must give -1000, which stays distinct from the -1 that marks a
    // refused date.
    add(1969, 11, 31, 23, 59, 59);
    add(1, 0, 1, 0, 0, 0);
    add(9999, 11, 31, 23, 59, 59);
    for (int i = 0; i < 500; ++i) {
        int y = 1 + int(rng() % 9999), mon = int(rng() % 12);
        static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Keeps the random dates valid, since the function refuses a day past the month's end
        // instead of rolling it over. zrtime__isLeap, used here, is checked on its own in the edge
        // cases.
        int dmax = kDays[mon] + (mon == 1 && zrtime__isLeap(y) ? 1 : 0);
        add(y, mon, 1 + int(rng() % unsigned(dmax)), int(rng() % 24), int(rng() % 60),
            int(rng() % 60));
    }
    std::string input;
    for (const auto& t : dates) {
        // struct tm counts years from 1900 and months from 0, whereas Python wants the full year
        // and months from 1.
        input += std::to_string(t.tm_year + 1900) + " " + std::to_string(t.tm_mon + 1) + " " +
                 std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + " " +
                 std::to_string(t.tm_min) + " " + std::to_string(t.tm_sec) + "\n";
    }
    auto lines = runPython(
        "import sys, calendar\n"
        "for l in sys.stdin:\n"
        "    print(calendar.timegm(tuple(int(x) for x in l.split()) + (0, 0, 0)) * 1000)\n",
        input);
    ASSERT_EQ(lines.size(), dates.size());
    for (size_t i = 0; i < dates.size(); ++i)
        EXPECT_EQ(zrtime__timegmMs(&dates[i]), std::stoll(lines[i])) << "case " << i;
}

TEST(ZrCodec, StrftimeMatchesPythonInTheLocalZone) {
    // Set before Python starts, so that a child inheriting the environment formats in the same
    // zone; tzset makes this process take up the change.
    ASSERT_EQ(setenv("TZ", "America/New_York", 1), 0);
    tzset();
    std::mt19937_64 rng(7);
    // The values include both sides of the 32-bit limit and the start of 2100 in UTC plus 123 ms.
    // For -1 ms the time must round down to 18:59:59 local, as Python's // does; truncating
    // towards zero would give 19:00:00.
    std::vector<int64_t> ms = {0, 2147483647000LL, 2147483648000LL, 4102444800123LL, -1};
    for (int i = 0; i < 200; ++i) ms.push_back(int64_t(rng() % 5000000000000ULL));
    const char* format = "%Y-%m-%d %H:%M:%S %Z %z %a %j";
    std::string input;
    for (int64_t v : ms) input += std::to_string(v) + "\n";
    auto lines = runPython(
        "import sys, time\n"
        "for l in sys.stdin:\n"
        "    print(time.strftime('%Y-%m-%d %H:%M:%S %Z %z %a %j', time.localtime(int(l) // "
        "1000)))\n",
        input);
    ASSERT_EQ(lines.size(), ms.size());
    for (size_t i = 0; i < ms.size(); ++i) {
        char out[64];
        int n = zrtime__strftime(ms[i], format, out, sizeof out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(out, size_t(n)), lines[i]) << ms[i];
        char tiny[8];
        EXPECT_EQ(zrtime__strftime(ms[i], format, tiny, sizeof tiny), ZR_ENOSPC);
    }
    char out[8] = "x";
    // An empty result is a success of length 0, told apart from lack of room, which C's strftime
    // also reports as 0.
    EXPECT_EQ(zrtime__strftime(0, "", out, sizeof out), 0);
    // 64-bit times convert far past 2038 (year 292278994 is the last a millisecond count holds).
    char wide[16];
    // The nine-digit year fits in 16 bytes, but not in the 8 of `out` on the next line.
    EXPECT_EQ(zrtime__strftime(INT64_MAX, "%Y", wide, sizeof wide), 9);
    EXPECT_EQ(zrtime__strftime(INT64_MAX, "%Y", out, sizeof out), ZR_ENOSPC);
    unsetenv("TZ");
    tzset();
}

TEST(ZrCodec, ValtokenMatchesPythonBuiltTokens) {
    // Each token is 52 random bytes whose first byte is drawn from four accepted and two refused
    // values. Bytes 8 to 23 are the user id and bytes 24 to 31 a big-endian number. The alphabets
    // alternate, so the parser must accept both.
    auto lines = runPython(
        "import os, base64, random\n"
        "random.seed(5)\n"
        "for i in range(60):\n"
        "    raw = bytearray(os.urandom(52))\n"
        "    raw[0] = random.choice([0x2f, 0x37, 0xd2, 0xe4, 0x00, 0x30])\n"
        "    alt = b'_-' if i % 2 else b'+/'\n"
        "    tok = base64.b64encode(bytes(raw), altchars=alt).decode().rstrip('=')\n"
        "    ok = raw[0] in (0x2f, 0x37, 0xd2, 0xe4)\n"
        "    print('%s\\t%d\\t%s\\t%d' % (tok, ok, raw[8:24].hex(), int.from_bytes(raw[24:32], "
        "'big')))\n",
        "");
    ASSERT_EQ(lines.size(), 60u);
    for (const auto& line : lines) {
        auto f = split(line);
        ASSERT_EQ(f.size(), 4u);
        // 52 bytes are 17 groups of three and one byte over: 17 * 4 + 2 = 70 characters without
        // padding.
        ASSERT_EQ(f[0].size(), 70u);
        zrvaltoken_s rec;
        // Filled with a non-zero pattern so that the zeros checked below, in the reserved fields
        // and in `value` after a refusal, must have been written by the parser.
        memset(&rec, 0xcc, sizeof rec);
        auto text = exact(f[0]);
        int rc = zrvaltoken__parse(text.data(), ptrdiff_t(text.size()), &rec, sizeof rec);
        if (f[1] == "0") {
            EXPECT_EQ(rc, ZR_EINVAL);
            EXPECT_EQ(rec.value, 0u);
            continue;
        }
        ASSERT_EQ(rc, 0);
        char id[33];
        zruuid__format(rec.userId, id, sizeof id, ZRUUID_PLAIN);
        EXPECT_EQ(std::string(id), f[2]);
        EXPECT_EQ(rec.value, std::stoull(f[3]));
        for (uint8_t b : rec.reserved1) EXPECT_EQ(b, 0);
        for (uint8_t b : rec.reserved2) EXPECT_EQ(b, 0);
        // The same token NUL-terminated with length -1, then cut or lengthened by one character.
        EXPECT_EQ(zrvaltoken__parse(f[0].c_str(), -1, &rec, sizeof rec), 0);
        auto shorter = exact(f[0].substr(0, 69));
        EXPECT_EQ(zrvaltoken__parse(shorter.data(), 69, &rec, sizeof rec), ZR_EINVAL);
        EXPECT_EQ(zrvaltoken__parse((f[0] + "A").c_str(), -1, &rec, sizeof rec), ZR_EINVAL);
        // Both 63 and 65 are refused, so the size must match the record exactly; a larger buffer
        // is no substitute.
        EXPECT_EQ(zrvaltoken__parse(f[0].c_str(), -1, &rec, 63), ZR_EINVAL);
        EXPECT_EQ(zrvaltoken__parse(f[0].c_str(), -1, &rec, 65), ZR_EINVAL);
    }
}

TEST(ZrCodec, EdgeCasesOfTheFormats) {
    Bytes sixteen(16);
    for (int i = 0; i < 16; ++i) sixteen[size_t(i)] = uint8_t(i * 17);
    // 16 bytes are 128 bits, and at 5 bits a character that takes 26 characters, the last one
    // holding 3 bits.
    EXPECT_EQ(encode32(sixteen).size(), 26u);
    EXPECT_EQ(decode32(encode32(sixteen)), sixteen);
    EXPECT_EQ(encode32(Bytes{0xAB, 0xCD}).size(), 4u);
    EXPECT_EQ(decode32(encode32(Bytes{0xAB, 0xCD})), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(encode32(Bytes{0}), "AA");
    EXPECT_EQ(encode32(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "99999999");

    // The bits split into 111110, 111111 and 1111 filled up with two zeros: values 62, 63 and 60,
    // where 60 is '8'.
    EXPECT_EQ(encode64(Bytes{0xFB, 0xFF}, ZRBASE64_NOPAD | ZRBASE64_URL), "_-8");
    EXPECT_EQ(encode64(Bytes{0xFB, 0xFF}, 0), "+/8=");
    EXPECT_EQ(decode64("_-8"), (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(decode64("+/8="), (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(decode64("QUI").size(), 2u);
    // A single character in a final group still yields one byte, as in peers' decoders.
    EXPECT_EQ(decode64("QUJDQ").size(), 4u);
    // Base32 does the same: eight characters give five bytes and the lone ninth gives one more.
    EXPECT_EQ(decode32("AAAAAAAAA").size(), 6u);

    char esc[16];
    const uint8_t three[] = {0x00, 0x41, 0xFF};
    EXPECT_EQ(zrcescape(esc, sizeof esc, three, 3), 7);
    EXPECT_STREQ(esc, "\\0A\\xff");
    // An escape is never split: with room 5, "\0A" fits and "\xff" does not.
    memset(esc, '#', sizeof esc);
    // The return value is still the full length, 7, so a caller can tell that the text was cut.
    EXPECT_EQ(zrcescape(esc, 5, three, 3), 7);
    EXPECT_EQ(std::string(esc, 4), std::string("\\0A\0", 4));
    // Index 5 is the first byte past the stated room.
    EXPECT_EQ(esc[5], '#');

    struct tm t = {};
    // March 1, 2012, the day after a leap day: tm_mon 2 is March.
    t.tm_year = 112, t.tm_mon = 2, t.tm_mday = 1;
    EXPECT_EQ(zrtime__timegmMs(&t), 1330560000000LL);
    t.tm_year = 70, t.tm_mon = 0;
    EXPECT_EQ(zrtime__timegmMs(&t), 0);
    // The arguments are day, zero-based month and year, and the result counts from 0: March 1
    // comes after 31 + 29 = 60 days in 2012, but after 31 + 28 = 59 in 2100, which is no leap
    // year.
    EXPECT_EQ(zrtime__dayOfYear(1, 2, 2012), 60);
    EXPECT_EQ(zrtime__dayOfYear(1, 2, 2100), 59);
    // The leap years run from 1972 to 2008, ten of them; 2012 itself is not counted. In the next
    // line neither 1900 nor 2100 is a leap year, which leaves 1904 to 2096, or 49.
    EXPECT_EQ(zrtime__leapYearsBetween(1970, 2012), 10);
    EXPECT_EQ(zrtime__leapYearsBetween(1900, 2101), 49);
    EXPECT_TRUE(zrtime__isLeap(2000));
    EXPECT_FALSE(zrtime__isLeap(1900));

    uint8_t a[16] = {}, b[16] = {};
    // The arrays differ in the last byte alone, and 0x80 must compare as 128; read as a signed
    // char it would sort before 0.
    b[15] = 0x80;
    EXPECT_EQ(zruuid__compare(a, b), -1);
    EXPECT_EQ(zruuid__compare(b, a), 1);
    EXPECT_EQ(zruuid__compare(a, a), 0);
    EXPECT_EQ(zruuid__hash(nullptr), 0u);
    uint8_t parsed[16];
    memset(parsed, 0xEE, sizeof parsed);
    // Short text is accepted: three bytes are written and the fourth keeps its 0xEE. A caller that
    // needs a full UUID must check the length itself.
    EXPECT_EQ(zruuid__parse("0102-03", parsed), 0);
    EXPECT_EQ(Bytes(parsed, parsed + 4), (Bytes{1, 2, 3, 0xEE}));
    // Parsing ends once 16 bytes are filled, so what follows is ignored.
    EXPECT_EQ(zruuid__parse("00112233445566778899aabbccddeeff-trailing", parsed), 0);
    EXPECT_EQ(zruuid__parse("0g", parsed), ZR_EUNSPEC);
    EXPECT_EQ(zruuid__parse("012", parsed), ZR_EUNSPEC);

    char id[37];
    EXPECT_EQ(zruuid__generateString(nullptr, id, sizeof id, 0), 36);
    EXPECT_EQ(id[8], '-');
    uint8_t r1[16], r2[16];
    EXPECT_EQ(zruuid__generate(nullptr, r1), 0);
    EXPECT_EQ(zruuid__generate(nullptr, r2), 0);
    EXPECT_NE(zruuid__compare(r1, r2), 0);
}

TEST(ZrCodec, MalformedTextIsRefused) {
    // The base32 cases cover lower case, the four characters its alphabet lacks, '=' inside the
    // text, and white space. The base64 cases cover foreign characters, a byte above 0x7f, data
    // after padding, and white space at the end.
    struct Case {
        const char* text;
        bool base32;
    } cases[] = {
        {"AAAAAAAa", true}, {"AAAAAAAI", true}, {"AAAAAAAO", true},  {"AAAAAAA0", true},
        {"AAAAAAA1", true}, {"AA=A", true},     {"AA==\n", true},    {"A A", true},
        {"QUJD!", false},   {"QU=JD", false},   {"QUJD\x80", false}, {"QUJD ", false},
        {"QUJD=\n", false}, {"=A", false},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        int rc = 0;
        if (c.base32) {
            decode32(text, &rc);
        } else {
            decode64(text, &rc);
        }
        EXPECT_EQ(rc, ZR_EINVAL) << text;
    }
    Bytes out(4);
    EXPECT_EQ(zrhex__decode("0x12", out.data(), out.size()), ZR_EUNSPEC);
    EXPECT_EQ(zrhex__decode("123", out.data(), out.size()), ZR_EUNSPEC);
    // Five bytes do not fit in four. The next line shows that dashes take up no room.
    EXPECT_EQ(zrhex__decode("01-02-03-04-05", out.data(), out.size()), ZR_ENOSPC);
    EXPECT_EQ(zrhex__decode("01-02-03-04", out.data(), out.size()), 4);
    struct tm bad[] = {{}, {}, {}, {}, {}};
    // Starts from a valid date, January 1, 2000; each entry then gets one kind of fault, so a
    // refusal can be traced to it.
    for (auto& t : bad) t.tm_year = 100, t.tm_mday = 1;
    bad[0].tm_mday = 0;
    bad[1].tm_mon = 12;
    // February 30 is refused even in a leap year, where mktime would turn it into March 1.
    bad[2].tm_mon = 1, bad[2].tm_mday = 30;
    bad[3].tm_hour = 24;
    // Adding 1900 to this year would overflow a 32-bit int.
    bad[4].tm_year = INT32_MAX;
    for (const auto& t : bad) EXPECT_EQ(zrtime__timegmMs(&t), -1);
}

TEST(ZrCodec, ShortOutputIsRefusedAndNothingIsWrittenPastTheRoom) {
    const Bytes data{1, 2, 3, 4, 5, 6, 7};
    const Bytes uuid(16, 7);
    struct Case {
        const char* name;
        int need;
        std::function<int(char*, size_t)> encode;
    } cases[] = {
        // Base32 asks for 8 characters per started group and base64 for 4, padded or not.
        {"base32", 16, [&](char* o, size_t r) { return zrbase32__encode(data.data(), 7, o, r); }},
        {"base64", 12,
         [&](char* o, size_t r) { return zrbase64__encode(data.data(), 7, o, r, 0); }},
        {"base64np", 12,
         [&](char* o, size_t r) { return zrbase64__encode(data.data(), 7, o, r, 1); }},
        {"hex", 14, [&](char* o, size_t r) { return zrhex__encode(data.data(), 7, o, r); }},
        {"uuid", 36, [&](char* o, size_t r) { return zruuid__format(uuid.data(), o, r, 0); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.encode(nullptr, 0), c.need) << c.name;
        // The extra byte is a guard that shows any write past the room.
        std::vector<char> buf(size_t(c.need) + 1, '#');
        // Room is checked against the stated need before anything is written. Unpadded base64 is
        // therefore refused 11 characters although its text has only 10, and the buffer stays all
        // '#'.
        EXPECT_EQ(c.encode(buf.data(), size_t(c.need) - 1), ZR_ENOSPC) << c.name;
        EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(size_t(c.need) + 1, '#'));
        // With exactly the room, no terminator is written after the text.
        int n = c.encode(buf.data(), size_t(c.need));
        // The count may be below the need, so it is only checked to be positive: 7 bytes make 12
        // base32 characters where 16 were asked for.
        EXPECT_GT(n, 0) << c.name;
        EXPECT_EQ(buf[size_t(c.need)], '#') << c.name;
    }
    Bytes out(4);
    // A length of -1 means the text ends at its NUL. These four characters decode to 3 bytes for a
    // room of 2, and the eight below to 5 bytes for a room of 4.
    EXPECT_EQ(zrbase64__decode("QUJD", -1, out.data(), 2), ZR_ENOSPC);
    EXPECT_EQ(zrbase32__decode("AAAAAAAA", -1, out.data(), 4), ZR_ENOSPC);
}

}  // namespace
