// ktsentry's entry: each argument is a whole command line; the first that starts is watched.
#include <cstdio>

#include "client/ktsentry/ktsentry.h"

int main(int argc, char** argv) {
    return ktsentry__run(argc, argv, KTSentryPacing(), stdout);
}
