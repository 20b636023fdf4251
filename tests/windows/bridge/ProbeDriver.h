// What the probe driver and the test that loads it agree on.
#ifndef TAVRO_TEST_PROBE_DRIVER_H
#define TAVRO_TEST_PROBE_DRIVER_H

#define TAVRO_PROBE_IOCTL_HELLO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define TAVRO_PROBE_MARK 0x54425250u

typedef struct TavroProbeHello {
    unsigned int mark;     // TAVRO_PROBE_MARK
    unsigned int inputSum; // the bytes of the request's input, summed
} TavroProbeHello;

#endif
