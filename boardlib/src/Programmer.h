// Loading a design into a board's FPGA from a ".bit" configuration file.
#ifndef TAVRO_BOARDLIB_PROGRAMMER_H
#define TAVRO_BOARDLIB_PROGRAMMER_H

#include <platform/wintypes.h>

#include <fstream>

namespace qdn8 {

// What the header of a design file says. The four texts hold what the file
// gives (fields carry their own terminating zero); a field the file leaves
// shorter stays zero-filled behind its text.
struct BIT_HEADER {
    char szDesignName[256];
    char szPartName[256];
    char szDate[256];
    char szTime[256];
    DWORD dwBitstreamBytes;
    int nDataStart; // file position of the first bitstream byte
    BYTE bClockBit; // startup clock option found in the bitstream; must be 0
};

// Result codes, indexing the text table.
enum ProgramResult : int {
    kProgramSuccess = 0,
    kFileOpenError = 1,
    kFileReadError = 2,
    kPartNameError = 3,
    kClockTypeError = 4,
    kBitstreamSizeError = 5,
    kUsbDriverOpenError = 6,
    kUsbIoError = 7,
    kReadConfigureDataError = 10,
    kVersionError = 11,
    kMemoryAllocateError = 12,
    kUsbDataIoError = 14,
    kProgramFirstDesignFailed = 15,
    kUsbDataFifoReadIoError = 18,
    kProgramResultCount = 20,
    // Outside the table: the configuration was cancelled (TAVRO_QDN8_CancelTransfer),
    // whichever board step it was in; its text is "ProgramFPGA cancelled!".
    kProgramCancelled = 100,
};

// Text of a result code; null for a code outside the table.
const char* ProgramResultText(int nCode);

// One object per configuration attempt, made and destroyed by the export.
class TTAVROXilinxHWRProgrammer {
  public:
    TTAVROXilinxHWRProgrammer();
    ~TTAVROXilinxHWRProgrammer();
    TTAVROXilinxHWRProgrammer(const TTAVROXilinxHWRProgrammer&) = delete;
    TTAVROXilinxHWRProgrammer& operator=(const TTAVROXilinxHWRProgrammer&) = delete;

    bool Program(int nBoard, const char* szFile);
    int ProgramDesign(int nBoard, const char* szFile);
    // Reads the header into Header and leaves BitFile at the first bitstream byte.
    bool ReadBitHeader();
    bool IsSupportedPart() const;

    char szError[128];
    std::ifstream BitFile;
    BIT_HEADER Header;
    int nDataBytes = 0;
    int nBytesLeft = 0;
    int nChunkBytes = 0;
    int nBufferWords = 4096;
    BYTE* pBuffer = nullptr; // nBufferWords words; released at the end of every attempt
    int nStatus = 0;

  private:
    bool ReadExact(void* p, std::streamsize n);
    bool ReadField(char key, char (&field)[256]);
    int SendDesign(int nBoard);
};

} // namespace qdn8

#endif
