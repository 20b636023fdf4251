// A kernel-mode driver the Windows tests load into Wine as a service, to show
// that such a driver is built, loaded and reached from user mode there: the
// first piece of a test-only bridge from the board library's device calls to
// the Linux board side. It makes one device, \\.\TavroBridgeProbe, that
// opens, closes and answers one device-control request.
#include <ntddk.h>

#include "ProbeDriver.h"

static const WCHAR kDeviceName[] = L"\\Device\\TavroBridgeProbe";
static const WCHAR kLinkName[] = L"\\DosDevices\\TavroBridgeProbe";

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR bytes) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = bytes;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return Complete(irp, STATUS_SUCCESS, 0);
}

// METHOD_BUFFERED: input and output share the system buffer. The answer is
// the probe's mark and the input's bytes summed, so the caller sees that
// this driver read what it sent.
static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.DeviceIoControl.IoControlCode != TAVRO_PROBE_IOCTL_HELLO)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(TavroProbeHello))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    const unsigned char* in = (const unsigned char*)irp->AssociatedIrp.SystemBuffer;
    ULONG inLen = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG sum = 0;
    for (ULONG i = 0; i < inLen; ++i)
        sum += in[i];
    TavroProbeHello* out = (TavroProbeHello*)irp->AssociatedIrp.SystemBuffer;
    out->mark = TAVRO_PROBE_MARK;
    out->inputSum = sum;
    return Complete(irp, STATUS_SUCCESS, sizeof(TavroProbeHello));
}

static void Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    IoDeleteSymbolicLink(&link);
    if (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    (void)registryPath;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, kDeviceName);
    RtlInitUnicodeString(&link, kLinkName);
    PDEVICE_OBJECT device = NULL;
    NTSTATUS st = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(st))
        return st;
    st = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(device);
        return st;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
