// A module for the loader's tests. Built twice: as it stands, and with ZRMODULE_TEST_UNBOUND,
// which makes it need a function no program defines.
extern "C" {
#ifdef ZRMODULE_TEST_UNBOUND
int zrmodule_test_nowhere();
#endif

__attribute__((visibility("default"))) int zrmodule_test_answer() {
#ifdef ZRMODULE_TEST_UNBOUND
    return zrmodule_test_nowhere();
#else
    return 42;
#endif
}
}
