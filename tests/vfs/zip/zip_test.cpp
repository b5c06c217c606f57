#include <gtest/gtest.h>
#include "vfs/zip/zip.h"
TEST(Zip, Builds) {}
