#include "Programmer.h"

#include "Board.h"
#include "Common.h"

#include <QDN8Protocol.h>
#include <QDNBOARD8.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace qdn8 {
namespace {

// Indexed by ProgramResult, so the order is fixed. Slots without an enumerator, such as 8 and 9,
// must stay or every later text shifts.
const char* const kResultTexts[kProgramResultCount] = {
    "Success",
    "File Open Error",
    "File Read Error",
    "Part Name Error",
    "Clock Type Error",
    "Bit-stream size Error",
    "USB Driver Can NOT be open",
    "USB IO Error",
    "Board Version Error",
    "TAVRO Internal Error",
    "Read Configure Data Error",
    "Version Error",
    "Memory Allocate Error",
    "USB Command IO Error",
    "USB Data IO Error",
    "Program First FPGA Design Failed",
    "Program Second FPGA Design Failed",
    "Flash Read Active Failed",
    "USB Data FIFO Read IO Error",
    "Flash Write Active Failed",
};

// Parts the configuration port of the board takes, compared exactly.
const char* const kSupportedParts[] = {"3s500epq208", "3s250epq208"};

// A type-1 packet writing one word to configuration register 9; the word
// behind it carries the startup clock option in bit 16.
const BYTE kClockOptionPacket[4] = {0x30, 0x01, 0x20, 0x01};

// Holds at most four bytes; with more, the first ones would be shifted out. Bytes 0x01 0x02 give
// 0x0102, 258.
unsigned BigEndian(const BYTE* p, int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

const char* ProgramResultText(int nCode) {
    return (nCode >= 0 && nCode < kProgramResultCount) ? kResultTexts[nCode] : nullptr;
}

TTAVROXilinxHWRProgrammer::TTAVROXilinxHWRProgrammer() : szError{}, Header{} {}

TTAVROXilinxHWRProgrammer::~TTAVROXilinxHWRProgrammer() {
    if (BitFile.is_open())
        BitFile.close();
    // Null after a finished ProgramDesign, and delete[] accepts null.
    delete[] pBuffer;
}

bool TTAVROXilinxHWRProgrammer::Program(int nBoard, const char* szFile) {
    nStatus = ProgramDesign(nBoard, szFile);
    if (nStatus == kProgramSuccess)
        return true;
    const char* szText = nStatus == kProgramCancelled ? "ProgramFPGA cancelled!" : ProgramResultText(nStatus);
    std::snprintf(szError, sizeof(szError), "%s", szText != nullptr ? szText : "TAVRO Internal Error");
    return false;
}

// A short read at the end of the file counts as failure, even though the bytes that were there
// have already been stored in p.
bool TTAVROXilinxHWRProgrammer::ReadExact(void* p, std::streamsize n) {
    BitFile.read(static_cast<char*>(p), n);
    return BitFile.gcount() == n;
}

// A field is a key byte, a two-byte big-endian length and the text. Key 'b' with length 0x000C is
// followed by twelve bytes: "3s500epq208" and its zero.
bool TTAVROXilinxHWRProgrammer::ReadField(char key, char (&field)[256]) {
    BYTE head[3];
    if (!ReadExact(head, 3) || head[0] != BYTE(key))
        return false;
    unsigned nLen = BigEndian(head + 1, 2);
    // Nothing is ever stored beyond the field: a longer one is not a header we read.
    if (nLen > sizeof(field))
        return false;
    return ReadExact(field, nLen);
}

bool TTAVROXilinxHWRProgrammer::ReadBitHeader() {
    Header = BIT_HEADER{};
    BYTE b[4];
    if (!ReadExact(b, 2))
        return false;
    // Counted from the start of the file: a first length of 9 puts the next read at byte 13,
    // behind the two length bytes, the nine bytes and two more.
    BitFile.seekg(std::streamoff(BigEndian(b, 2)) + 4, std::ios::beg);
    if (!BitFile || !ReadField('a', Header.szDesignName) || !ReadField('b', Header.szPartName) ||
        !ReadField('c', Header.szDate) || !ReadField('d', Header.szTime))
        return false;
    if (!ReadExact(b, 1) || b[0] != 'e' || !ReadExact(b, 4))
        return false;
    Header.dwBitstreamBytes = BigEndian(b, 4);
    std::streamoff nStart = BitFile.tellg();
    // tellg gives -1 on a failed stream, and nDataStart is only an int.
    if (nStart < 0 || nStart > INT_MAX)
        return false;
    Header.nDataStart = int(nStart);

    // A byte that breaks a partial match is not tried as a first byte again.
    std::streambuf* sb = BitFile.rdbuf();
    // Counts how many packet bytes have matched in a row; the loop ends with the buffer standing
    // on the word behind the packet.
    unsigned nMatched = 0;
    while (nMatched < sizeof(kClockOptionPacket)) {
        int c = sb->sbumpc();
        if (c == std::char_traits<char>::eof())
            return false;
        nMatched = (BYTE(c) == kClockOptionPacket[nMatched]) ? nMatched + 1 : 0;
    }
    if (!ReadExact(b, 2))
        return false;
    // The word is big-endian, so its bit 16 is the lowest bit of the second byte: 00 01 00 00
    // gives 1, 00 00 00 00 gives 0.
    Header.bClockBit = b[1] & 1u;
    BitFile.clear();
    // Goes back over everything the search consumed, since those bytes belong to the bitstream and
    // must be sent too.
    BitFile.seekg(Header.nDataStart, std::ios::beg);
    return bool(BitFile);
}

// The comparison includes the terminating zero, so a longer name that merely begins with a
// supported part is refused.
bool TTAVROXilinxHWRProgrammer::IsSupportedPart() const {
    for (const char* szPart : kSupportedParts) {
        // The field need not hold a terminating zero when it is full.
        if (std::strncmp(Header.szPartName, szPart, sizeof(Header.szPartName)) == 0)
            return true;
    }
    return false;
}

int TTAVROXilinxHWRProgrammer::ProgramDesign(int nBoard, const char* szFile) {
    BitFile.open(szFile, std::ios::binary | std::ios::ate);
    if (!BitFile.is_open())
        return kFileOpenError;
    std::streamoff nFileSize = BitFile.tellg();
    BitFile.seekg(0, std::ios::beg);
    int nResult = kProgramSuccess;
    if (nFileSize < 0 || !ReadBitHeader()) {
        nResult = kFileReadError;
    } else {
        std::streamoff nData = nFileSize - Header.nDataStart;
        if (!IsSupportedPart())
            nResult = kPartNameError;
        else if (Header.bClockBit)
            nResult = kClockTypeError;
        else if (nData != std::streamoff(Header.dwBitstreamBytes) || nData > INT_MAX)
            nResult = kBitstreamSizeError;
        else {
            nDataBytes = int(nData);
            nResult = SendDesign(nBoard);
            // Whichever board step a cancel ended, the configuration was cancelled.
            if (nResult != kProgramSuccess && IsValidBoard(nBoard) && CallCancelled(nBoard))
                nResult = kProgramCancelled;
        }
    }
    BitFile.close();
    delete[] pBuffer;
    pBuffer = nullptr;
    return nResult;
}

// Steps from the buffer to the status answer; the two pipes close on return,
// the write pipe after waiting for its last write.
int TTAVROXilinxHWRProgrammer::SendDesign(int nBoard) {
    pBuffer = new (std::nothrow) BYTE[std::size_t(nBufferWords) * 2]();
    if (pBuffer == nullptr)
        return kMemoryAllocateError;
    // The configuration's own pipes are the board's to cancel, like its open pipes.
    CancelScope* pCancel = IsValidBoard(nBoard) ? &g_Boards[nBoard].Cancel : nullptr;
    std::srand(unsigned(std::time(nullptr)));
    UsbPipePtr writeDev(
        OpenScrambledPipe(BoardInterfaceGuid, DWORD(nBoard), kPipeWrite, BYTE(std::rand() % 16), pCancel));
    if (!writeDev)
        return kUsbDriverOpenError;
    UsbPipePtr readDev(
        OpenScrambledPipe(BoardInterfaceGuid, DWORD(nBoard), kPipeRead, BYTE(std::rand() % 16), pCancel));
    if (!readDev)
        return kUsbDriverOpenError;
    // Destroyed in the order write, read: the status read is finished by then.
    struct CloseOrder {
        UsbPipePtr& w;
        UsbPipePtr& r;
        ~CloseOrder() {
            w.reset();
            r.reset();
        }
    } closeOrder{writeDev, readDev};

    BYTE record[256];
    if (!GetDeviceDescriptor(readDev.get(), record))
        return kUsbIoError;
    if (unsigned(record[kDescriptorBcdDeviceOffset] | (record[kDescriptorBcdDeviceOffset + 1] << 8)) !=
        kFirmwareVersion)
        return kVersionError;
    if (!GetDescriptionString(readDev.get(), record))
        return kReadConfigureDataError;
    unsigned nProduct = record[kDescriptionProductIdOffset] | (record[kDescriptionProductIdOffset + 1] << 8);
    if (nProduct != kSupportedProductIds[0] && nProduct != kSupportedProductIds[1])
        return kVersionError;

    nBytesLeft = nDataBytes;
    const DWORD w = DWORD(nDataBytes / 2 + nDataBytes % 2);
    CommandPacket item;
    item.U16(kItemConfigData).U32(w + 3).U16(kConfigWord0).U16(kConfigWord1).U32(w - 1);
    if (!PipeWrite(writeDev.get(), item.Data(), item.Size()))
        return kUsbDataIoError;
    const int nBufferBytes = nBufferWords * 2;
    while (nBytesLeft > 0) {
        nChunkBytes = nBytesLeft < nBufferBytes ? nBytesLeft : nBufferBytes;
        if (!ReadExact(pBuffer, nChunkBytes))
            return kFileReadError; // the file shrank under us
        nBytesLeft -= nChunkBytes;
        if (nChunkBytes & 1) // the byte behind the data makes the last word whole
            ++nChunkBytes;
        if (!PipeWrite(writeDev.get(), pBuffer, DWORD(nChunkBytes)))
            return kUsbDataIoError;
    }
    CommandPacket query;
    query.U16(kItemRequest).U32(kSelectorReadRequest).U16(kSourceConfigStatus).U32(0);
    if (!PipeWrite(writeDev.get(), query.Data(), query.Size()))
        return kUsbDataIoError;
    WORD wStatus = 0;
    if (!PipeRead(readDev.get(), &wStatus, sizeof(wStatus)))
        return kUsbDataFifoReadIoError;
    if (WaitPipe(readDev.get(), kReplyTimeoutMs) != PIPE_OK) {
        DropPendingRead(readDev.get());
        return kUsbDataIoError;
    }
    return (wStatus & 1u) ? kProgramSuccess : kProgramFirstDesignFailed;
}

} // namespace qdn8

using namespace qdn8;

extern "C" bool TAVRO_QDN8_ProgramFPGA(int nBoard, const char* szFile) {
    if (!IsValidBoard(nBoard))
        return false;
    if (szFile == nullptr || szFile[0] == '\0') {
        SetLastErrorMsg(nBoard, "Please check .bit filename.");
        return false;
    }
    std::unique_ptr<TTAVROXilinxHWRProgrammer> programmer(new (std::nothrow) TTAVROXilinxHWRProgrammer);
    if (!programmer) {
        SetLastErrorMsg(nBoard, "Memory Allocate Error");
        return false;
    }
    BoardCall call(g_Boards[nBoard].Cancel);
    bool bResult = programmer->Program(nBoard, szFile);
    if (!bResult)
        SetLastErrorMsg(nBoard, programmer->szError);
    return bResult;
}
