// The main of every USB test program: the test bed comes first (before
// anything starts libusb); without umockdev-wrapper the program is skipped.
#include "UsbTestBed.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!tavro::test::StartUsbTestBed()) {
        std::fprintf(stderr, "not under umockdev-wrapper: skipped\n");
        return tavro::test::kSkipped;
    }
    return RUN_ALL_TESTS();
}
