// ktremote: calls one method of the engine's control RPC (by default "getStatus" over the
// engine's local pipe) and prints the answer as an indented tree. A failed call (the engine's
// fault or a client-side error) is reported on standard error and exits 1, as does a malformed
// command line; scripts can test the exit code instead of reading standard error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktobj.h"
#include "core/ktrpcgeneric.h"
#include "core/ktstr.h"
#include "runtime/ktlogsink.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "   ktctrl [flags] [method=<methodname> [<argname>=<argvalue> ... ]]\n"
    "Where flags are:\n"
    "   --xml          Output result as XML\n"
    "   --json         Output result as JSON\n"
    "   --svcurl <x>   Specify which service URL to use\n"
    "   -?,-h,--help   Display this help\n"
    "   --version      Display full version\n"
    "   --ver          Display numeric version\n"
    "   --sku          Display build SKU configuration\n"
    "   --build-date   Display build date\n"
    "   --compiler     Display build compiler\n";

// The first three limits cut longer text silently, while a command line with more than
// kArgumentsMax call arguments is refused.
enum {
    kUrlMax = 128,
    kNameMax = 63,
    kValueMax = 255,
    kArgumentsMax = 64,
};

// The information options: each prints one fixed text.
struct InfoOption {
    const char* option;
    const char* text;
};
const InfoOption kInfoOptions[] = {
    {"--version", "WIN32 RARAZUV - 4.5.5.26"},
    {"--ver", "4.5.5.26"},
    {"--sku", "RARAZUV"},
    {"--build-date", "Feb 11 2015 15:07:09"},
    {"--compiler", "GNU C++ " __VERSION__},
};

struct Call {
    std::string url = "http://xxjlxxjktcore/svc/ktremote";
    std::string method = "getStatus";
    // Kept in command-line order, duplicates included; main passes them on as they stand.
    std::vector<std::pair<std::string, std::string>> arguments;
};

// -1: go on with the call; else the exit code.
int parseArguments(int argc, char** argv, Call* call) {
    // Words take effect from left to right and the first one that settles the run wins: "--ver
    // foo" prints the version and exits 0, while "foo --ver" fails on "foo" and exits 1.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        for (const InfoOption& info : kInfoOptions) {
            if (strcmp(arg, info.option) == 0) {
                printf("%s\n", info.text);
                return 0;
            }
        }
        // The short forms compare two characters only, so "-help" and "-?x" ask for help too.
        // "--help" must match in full; "--helpme" falls through to the ignored options.
        if (strcmp(arg, "--help") == 0 || strncmp(arg, "-?", 2) == 0 ||
            strncmp(arg, "-h", 2) == 0) {
            fputs(kUsage, stderr);
            return 0;
        }
        if (strcmp(arg, "--svcurl") == 0) {
            // As the last word, --svcurl has no value to take and the default URL stays in place.
            if (i + 1 < argc) {
                ++i;
                call->url.assign(argv[i], strnlen(argv[i], kUrlMax));
            }
            continue;
        }
        // Must be tested before the catch-all for '-' further down, which would swallow it.
        if (strcmp(arg, "-v") == 0) {
            ktlogsink__init("ktremote", "ktremote.log", nullptr,
                            KTLOGSINK_STDERR | KTLOGSINK_NOFILE | KTLOGSINK_NOROTATE);
            zrlog__setLevel(ZRLOG_VERBOSE3);
            continue;
        }
        if (arg[0] == '-') continue;  // --xml, --json and unknown options: the tree is printed
        // The first '=' splits the word, so "a=b=c" gives the name "a" and the value "b=c".
        const char* equals = strchr(arg, '=');
        if (equals == nullptr) {
            fprintf(stderr, "ERROR: Invalid Argument: '%s'\n", arg);
            fputs(kUsage, stderr);
            return 1;
        }
        std::string name(arg, static_cast<size_t>(equals - arg));
        if (name.size() > kNameMax) name.resize(kNameMax);
        std::string value(equals + 1, strnlen(equals + 1, kValueMax));
        if (name == "method") {
            // Can stand anywhere among the arguments, and a later method= replaces an earlier one.
            // It is kept apart from the call's arguments and does not count towards their limit.
            call->method = value.substr(0, kNameMax);
            continue;
        }
        // Tested before the append, so the 64th argument is still accepted and the 65th ends the
        // run.
        if (call->arguments.size() == kArgumentsMax) {
            fprintf(stderr, "ERROR: Too many arguments!\n");
            return 1;
        }
        call->arguments.emplace_back(name, value);
    }
    return -1;
}

void indent(int level) {
    for (int i = 0; i < level; ++i) fputs("  ", stdout);
}

void ktremote__printMap(const char* name, IKTMap* map, int level);
void ktremote__printArray(const char* name, IKTIter* list, int level);

// Finds out what the object is by asking for one interface after another; the order decides when
// an object answers to several, the map first. The object itself is borrowed from the caller, and
// the references won here are dropped on return. Maps and arrays lead back here through
// ktremote__printValue, which is how nesting is followed.
void ktremote__printObject(const char* name, IKTObj* object, int level) {
    KTRef<IKTMap> map;
    KTRef<IKTIter> list;
    KTRef<IKTStr> text;
    if (object->getifc(KTTYPE_IID_IKTMAP, reinterpret_cast<void**>(map.put())) == 0 && map) {
        ktremote__printMap(name, map.get(), level);
    } else if (object->getifc(KTTYPE_IID_IKTITER, reinterpret_cast<void**>(list.put())) == 0 &&
               list) {
        ktremote__printArray(name, list.get(), level);
    } else if (object->getifc(KTTYPE_IID_IKTSTR, reinterpret_cast<void**>(text.put())) == 0 &&
               text) {
        indent(level);
        // A text object prints in double quotes without a semicolon, a plain string value in
        // single quotes with one, so the output tells the two apart.
        const char* s = text->getString();
        printf("%s = \"%s\"\n", name, s ? s : "");
    } else {
        indent(level);
        printf("%s = Unexpected IKTObj: [%p]\n", name, static_cast<void*>(object));
    }
}

// The value is borrowed: the caller releases an object after this returns. A null string prints as
// empty text, but a null object takes the error branch, because there is nothing to query.
void ktremote__printValue(const char* name, unsigned kttype, void* value, int level) {
    if (kttype == KTTYPE_STRING) {
        indent(level);
        printf("%s = '%s';\n", name, value ? static_cast<const char*>(value) : "");
    } else if (KTTYPE__isObject(kttype) && value != nullptr) {
        ktremote__printObject(name, static_cast<IKTObj*>(value), level);
    } else {
        indent(level);
        printf("%s = ERROR: Unknown type [0x%x]: [%p]!\n", name, kttype, value);
    }
}

// Entries are printed one level deeper than the braces. If no key iterator can be had, the braces
// are still printed, with nothing between them.
void ktremote__printMap(const char* name, IKTMap* map, int level) {
    indent(level);
    printf("%s = {\n", name ? name : "");
    KTRef<IKTIter> keys;
    if (map->newIterator(keys.put()) == 0 && keys) {
        for (;;) {
            unsigned tag = KTTYPE_STRING;
            void* key = nullptr;
            if (keys->getNext(&tag, &key) != 0) break;
            // A null key can be neither looked up nor printed, so the walk goes on with the next
            // one.
            if (key == nullptr) continue;
            const char* k = static_cast<const char*>(key);
            unsigned kttype = KTTYPE_ANY;
            void* value = nullptr;
            if (map->get(k, &kttype, &value) == 0) {
                // An object value arrives with a reference of its own, which this takes over and
                // drops at the end of the round, after the printing. For other types the pointer
                // is not an object, so nothing may be held.
                KTRef<IKTObj> held(KTTYPE__isObject(kttype) ? static_cast<IKTObj*>(value)
                                                            : nullptr);
                ktremote__printValue(k, kttype, value, level + 1);
                continue;
            }
            indent(level + 1);
            // The typed lookup failed; the map is asked once more for a plain text before the key
            // is reported as unreadable.
            const char* text = map->getString(k);
            if (text != nullptr)
                printf("%s = '%s';\n", k, text);
            else
                printf("%s = ERROR: Unknown type at key!\n", k);
        }
    }
    indent(level);
    printf("};\n");
}

void ktremote__printArray(const char* name, IKTIter* list, int level) {
    indent(level);
    printf("%s = [\n", name);
    for (int index = 0;; ++index) {
        unsigned kttype = KTTYPE_ANY;
        void* value = nullptr;
        if (list->getNext(&kttype, &value) != 0) break;
        KTRef<IKTObj> held(KTTYPE__isObject(kttype) ? static_cast<IKTObj*>(value) : nullptr);
        char element[24];
        // Elements have no names, so their position stands in: the first prints as "[0]". The
        // buffer holds the longest int with its brackets.
        snprintf(element, sizeof element, "[%d]", index);
        ktremote__printValue(element, kttype, value, level + 1);
    }
    indent(level);
    printf("];\n");
    // Printing has used the iterator up. A list iterator is set back to its start so that the same
    // list can be walked again; other kinds stay at their end. The pointer is raw, so its
    // reference is dropped by hand.
    KTListIterator* rewindable = nullptr;
    if (list->getifc(KTTYPE_CID_KTLISTITERATOR, reinterpret_cast<void**>(&rewindable)) == 0 &&
        rewindable) {
        rewindable->rewind();
        rewindable->dnref();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before parseArguments, where -v raises the level; afterwards it would undo the
    // option.
    zrlog__setLevel(0);
    Call call;
    int exitCode = parseArguments(argc, argv, &call);
    if (exitCode >= 0) return exitCode;

    // A flat list of name, value, name, value and a closing null: "a=1 b=2" becomes "a", "1", "b",
    // "2", null. The pointers lead into the strings of call.arguments, which must stay unchanged
    // until invoke has returned.
    std::vector<const char*> pairs;
    for (const auto& [name, value] : call.arguments) {
        pairs.push_back(name.c_str());
        pairs.push_back(value.c_str());
    }
    pairs.push_back(nullptr);
    KTRef<KTRPCGeneric> rpc;
    rpc.reset(new (std::nothrow) KTRPCGeneric(call.url.c_str(), 0, nullptr, nullptr, 0));
    // A failed allocation becomes an ordinary client-side error, so the branch that reads the
    // fault from rpc is not reached with a null rpc.
    int rc = rpc ? rpc->invoke(call.method.c_str(), 0, nullptr, pairs.data()) : ZR_ENOMEM;
    // Only negative results are failures; a positive one exits 0 like zero does.
    exitCode = rc < 0 ? 1 : 0;
    if (rc == ZR_EFAULT) {
        fprintf(stderr, "FAILED RPC: %d\n", rpc->getErrorCode());
        char fault[1024];
        // Leaves a terminated empty text when formatting fails, since the buffer is printed either
        // way.
        if (rpc->formatErrorXML(fault, sizeof fault, nullptr) < 0) fault[0] = '\0';
        fprintf(stderr, "FAILED RPC: %s\n", fault);
    } else if (rc < 0) {
        const char* name = zrerror__name(rc);
        fprintf(stderr, "FAILED RPC Client Error: %d %s\n", rc, name ? name : zrstrerror(rc));
    } else {
        KTRef<IKTMap> result(rpc->getResultMap());
        // A call that succeeds without a result map prints nothing and still exits 0.
        if (result) ktremote__printMap(call.method.c_str(), result.get(), 0);
    }
    ktlogsink__close();
    return exitCode;
}
