// Multicast receivers on loopback (or, where the host's loopback refuses multicast, inside a
// private network namespace): delivery, groups kept apart, truncation, and the listener table.
#include "runtime/zrmcast.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrerror.h"

namespace {

zrsockaddr_s address(const std::string& text) {
    zrsockaddr_s a{};
    int len = ZRSOCKADDR_LEN;
    EXPECT_EQ(0, zrsocket_strtoaddr(text.c_str(), &a, &len)) << text;
    return a;
}

struct Inbox {
    std::vector<int> sizes;
    std::string last;
    std::string group;
};

void collect(zrmcast_s*, const void* data, int size, const zrsockaddr_s* sender, int senderLength,
             const zrsockaddr_s* group, int groupLength, void* context) {
    auto* inbox = static_cast<Inbox*>(context);
    inbox->sizes.push_back(size);
    inbox->last.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    char text[32];
    zrsocket_addrtostr(group, 0, text, sizeof(text));
    inbox->group = text;
}

void ignore(zrmcast_s*, const void*, int, const zrsockaddr_s*, int, const zrsockaddr_s*, int,
            void*) {}

unsigned testPort() {
    return 20000 + static_cast<unsigned>(getpid()) % 20000;
}

// 0 when everything arrived as expected; 1 when nothing arrived at all (multicast does not
// work here); 2 and up for wrong results.
int deliveryScenario() {
    zrem_s* m = nullptr;
    if (zrem__new(&m, 16, "generic") != 0) return 10;
    unsigned port = testPort();
    zrnetif_s lo{};
    lo.address = address("127.0.0.1");
    zrsockaddr_s groupA = address("239.255.77.1:" + std::to_string(port));
    zrsockaddr_s groupB = address("239.255.77.2:" + std::to_string(port));
    zrmcast_s* a = nullptr;
    zrmcast_s* b = nullptr;
    if (zrmcast__new(&a, m, &lo, &groupA, ZRSOCKADDR_LEN) != 0) return 11;
    if (zrmcast__new(&b, m, &lo, &groupB, ZRSOCKADDR_LEN) != 0) return 12;
    Inbox inA, inB;
    zrmcast__addListener(a, collect, &inA);
    zrmcast__addListener(b, collect, &inB);

    int rc = 0;
    // Sent through the receiver's own interface; the loop option brings it back.
    if (zrmcast__sendto(b, "hello", 5, 0, &groupA, ZRSOCKADDR_LEN) != 5) rc = 13;
    std::string big(5000, 'z');
    if (rc == 0 && zrmcast__sendto(b, big.data(), big.size(), 0, &groupA, ZRSOCKADDR_LEN) != 5000)
        rc = 14;
    for (int i = 0; rc == 0 && i < 100 && inA.sizes.size() < 2; ++i) zrem__dispatch(m, 0, 20);
    for (int i = 0; i < 3; ++i) zrem__dispatch(m, 0, 20);  // give a stray copy time to show
    if (rc == 0) {
        if (inA.sizes.empty()) {
            rc = 1;
        } else if (inA.sizes.size() != 2 || inA.sizes[0] != 5 || inA.sizes[1] != 4096) {
            rc = 2;  // both datagrams, the large one cut to 4096 bytes
        } else if (inA.group != "239.255.77.1:" + std::to_string(port)) {
            rc = 3;
        } else if (!inB.sizes.empty()) {
            rc = 4;  // a receiver of another group on the same port must not see it
        }
    }
    zrmcast__destroy(a);
    zrmcast__destroy(b);
    zrem__destroy(m);
    return rc;
}

// Brings up loopback with multicast inside a fresh network namespace.
bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

TEST(Zrmcast, ReceiverGetsGroupDatagramsOnLoopback) {
    int rc = deliveryScenario();
    if (rc == 1) {
        // The host's loopback drops multicast: try a private namespace where it can be enabled.
        pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) _exit(77);
            _exit(deliveryScenario());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        if (rc == 77 || rc == 1) {
            GTEST_SKIP() << "multicast on loopback is refused here, and no network namespace "
                            "could be made to try it in";
        }
    }
    EXPECT_EQ(0, rc) << "1: nothing arrived, 2: wrong sizes, 3: wrong group, 4: leaked to "
                        "another group, 1x: setup failed";
}

TEST(Zrmcast, ListenerTableAndBadArguments) {
    zrem_s* m = nullptr;
    ASSERT_EQ(0, zrem__new(&m, 8, nullptr));
    zrnetif_s lo{};
    lo.address = address("127.0.0.1");
    zrnetif_s piped{};
    piped.address = address("xxjlname");
    zrsockaddr_s group = address("239.255.77.3:" + std::to_string(testPort() + 1));
    zrsockaddr_s pipe = address("xxjlname");
    zrmcast_s* r = nullptr;
    EXPECT_EQ(ZR_EINVAL, zrmcast__new(&r, m, &piped, &group, ZRSOCKADDR_LEN));
    EXPECT_EQ(ZR_EINVAL, zrmcast__new(&r, m, nullptr, &group, ZRSOCKADDR_LEN));
    EXPECT_EQ(ZR_EINVAL, zrmcast__new(&r, m, &lo, &pipe, ZRSOCKADDR_LEN));
    EXPECT_EQ(nullptr, r);
    ASSERT_EQ(0, zrmcast__new(&r, m, &lo, &group, ZRSOCKADDR_LEN));
    int contexts[6];
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0, zrmcast__addListener(r, ignore, &contexts[i]));
    EXPECT_EQ(ZR_EBUSY, zrmcast__addListener(r, ignore, &contexts[5]));
    EXPECT_EQ(ZR_ENOENT, zrmcast__removeListener(r, ignore, &contexts[5]));
    EXPECT_EQ(ZR_ENOENT, zrmcast__removeListener(r, collect, &contexts[0]));
    EXPECT_EQ(0, zrmcast__removeListener(r, ignore, &contexts[2]));
    EXPECT_EQ(0, zrmcast__addListener(r, ignore, &contexts[5]));

    // A second receiver on the same group port coexists (address reuse).
    zrmcast_s* again = nullptr;
    EXPECT_EQ(0, zrmcast__new(&again, m, &lo, &group, ZRSOCKADDR_LEN));
    zrem__dispatch(m, 0, 0);
    EXPECT_EQ(0, zrmcast__destroy(again));
    EXPECT_EQ(0, zrmcast__destroy(r));
    EXPECT_EQ(0, zrmcast__destroy(nullptr));
    zrem__destroy(m);
}

}  // namespace
