/*
 * Pins the numbers and texts of the KTFAULT constants and how runtime codes are turned into them.
 * kterrcode__toString is checked for codes inside and outside the fault table, and
 * ktfault__fromResult for the number that a result becomes in an answer. Each test is a table of
 * literal values walked by one loop, so a new fault needs a new row.
 */
#include "core/ktfault.h"

#include <gtest/gtest.h>

#include "runtime/zrerror.h"

namespace {

// The faults a peer reads: every row's constant, number and text.
TEST(KTFault, EveryFaultHasItsNumberAndText) {
    // The numbers are spelled out beside the constants so that renumbering a constant fails here
    // rather than at a peer. The sequence has gaps, such as 603 and 815, and the next test expects
    // those to read as unspecified.
    struct {
        int fault;
        int number;
        const char* text;
    } cases[] = {
        {KTFAULT_CLIENT, 400, "Unspecified client error"},
        {KTFAULT_SERVER, 500, "Unspecified server error"},
        {KTFAULT_INVALID_ARGUMENT, 600, "Invalid argument"},
        {KTFAULT_OUT_OF_RANGE, 601, "Out of range"},
        {KTFAULT_NOT_IMPLEMENTED, 602, "Not implemented"},
        {KTFAULT_NOT_AUTHORIZED, 606, "Not authorized"},
        {KTFAULT_TIMEOUT, 607, "Timeout Occurred"},
        {KTFAULT_TEMPORARY, 608, "A temporary failure occurred"},
        {KTFAULT_NO_USER, 800, "No such user"},
        {KTFAULT_NO_DEVICE, 801, "No such device"},
        {KTFAULT_NO_SERVICE, 802, "No such service"},
        {KTFAULT_NO_ALBUM, 803, "No such album"},
        {KTFAULT_NO_FILE, 804, "No such file"},
        {KTFAULT_PERMISSION_DENIED, 805, "Permission denied"},
        {KTFAULT_NOT_AVAILABLE, 806, "Not available"},
        {KTFAULT_STORAGE_OFFLINE, 807, "Storage offline"},
        {KTFAULT_FILE_EXISTS, 808, "File Exists"},
        {KTFAULT_NAMED_FILE_MISSING, 809, "Named file does not exist"},
        {KTFAULT_USER_EXISTS, 810, "User record already exists"},
        {KTFAULT_EMAIL_NOT_VALIDATED, 811, "User hasn't validate email"},
        {KTFAULT_NAME_TOO_LONG, 812, "Name too long"},
        {KTFAULT_NO_PASSWORD, 813, "Password not set"},
        {KTFAULT_DELETE_FAILED, 814, "Failed to delete"},
        {KTFAULT_NEEDS_SETUP, 816, "Service Needs Setup"},
        {KTFAULT_NO_SPACE, 817, "Insufficient Space or Too Big"},
        {KTFAULT_UNSUPPORTED, 818, "Request is not supported"},
        {KTFAULT_PROVISION_FAILED, 819, "Failed to provision requested feature"},
        {KTFAULT_NOT_PROVISIONED, 820, "Necessary feature is not provisioned"},
        {KTFAULT_COPY_EXISTS, 821, "Active Copy already exists"},
        {KTFAULT_INVALID_NAME, 822, "Invalid name"},
        {KTFAULT_PRINTER_UNKNOWN, 823, "Printer Driver Unknown"},
        {KTFAULT_PRINT_NOT_AUTHORIZED, 824, "Not Authorized for Google Cloud Print"},
        {KTFAULT_LIMIT_REACHED, 825, "Limit Reached"},
        {KTFAULT_INVALID_TOKEN, 826, "Invalid Token"},
        {KTFAULT_UPLOAD_PENDING, 890, "Upload is still pending"},
    };
    for (auto& c : cases) {
        // Adds the number to a failure message of either check, which otherwise would not tell the
        // row.
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.fault, c.number);
        EXPECT_STREQ(kterrcode__toString(c.number), c.text);
    }
}

// Codes outside the table: runtime codes read as the runtime's texts (a fault of 1 to 99 as the
// code of its negative), anything else above 99 as unspecified.
TEST(KTFault, CodesOutsideTheTableReadAsRuntimeCodesOrUnspecified) {
    // A positive code below 100 is looked up by its negative: 11 reads as -11, "Timed Out", and 28
    // as -28, which has no text of its own and gives "Unknown Error". The rows for 99 and 100 hold
    // the border between the two fallbacks.
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "No Error"},
        {-11, "Timed Out"},
        {11, "Timed Out"},
        {35, "Connection Reset"},
        {-28, "Unknown Error"},
        {28, "Unknown Error"},
        {99, "Unknown Error"},
        {100, "UNSPECIFIED KTERRCODE!"},
        {603, "UNSPECIFIED KTERRCODE!"},
        {815, "UNSPECIFIED KTERRCODE!"},
        {999, "UNSPECIFIED KTERRCODE!"},
        {1000, "UNSPECIFIED KTERRCODE!"},
    };
    for (auto& c : cases) EXPECT_STREQ(kterrcode__toString(c.code), c.text) << c.code;
}

// The RPC answer's map: faults pass, a time-out is 607, every other runtime code 500.
TEST(KTFault, TheRpcAnswerMapsRuntimeCodesToFaults) {
    // Zero stays zero, so success is not turned into a fault. The sign decides the rest: 812
    // passes unchanged, but -802 is not taken for fault 802 and becomes 500 like other negative
    // codes. Only -11 has a fault of its own, 607.
    struct {
        int result;
        int fault;
    } cases[] = {
        {0, 0},    {600, 600}, {606, 606}, {812, 812}, {-11, 607}, {-2, 500},   {-1, 500},
        {-3, 500}, {-17, 500}, {-23, 500}, {-28, 500}, {-36, 500}, {-802, 500}, {-100000, 500},
    };
    for (auto& c : cases) EXPECT_EQ(ktfault__fromResult(c.result), c.fault) << c.result;
}

}  // namespace
