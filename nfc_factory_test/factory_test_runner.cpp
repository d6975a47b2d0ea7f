// Log and print texts are fixed, typos included; tests pin them.
#include "factory_test_runner.h"

#include <cstdio>
#include <cstring>

#include <qn_factory_test.h>

namespace nfc_factory_test {
namespace {

// Used when no duration argument is given or run() does not accept the one it gets.
constexpr int kDefaultDuration = 2;
// Test 6 runs for this fixed time: runTest() does not pass it the duration from the command line.
constexpr int kReaderWriterDuration = 2;
// argc counts the program name too, so 3 means program, test and duration.
constexpr int kArgumentCountWithDuration = 3;

const char* outcome(int result) { return result == 0 ? "Success" : "FAILED"; }

void printOutcome(int result) { printf("... %s\n", outcome(result)); }

// The same six fields print in one of two layouts, and vddRf selects which. When it is zero, the
// fields with two-part names take their second meaning: diffPhaOrCurrent prints as I@VDDRF instead
// of Diff Pha, and rfo2PhaOrSe1Se2 as SE1-SE2 instead of RFO2 Pha.
void printAntennaValues(const AntennaSelfTestResult& r) {
    printf("  Diff Amp : %hu\n", r.diffAmp);
    if (r.vddRf != 0) {
        printf("  Diff Pha : %hu\n", r.diffPhaOrCurrent);
        printf("  RFO1 Amp : %hu\n", r.rfo1Amp);
        printf("  RFO1 Pha : %hu\n", r.rfo1PhaOrAmplDiff);
        printf("  RFO2 Amp : %hu\n", r.rfo2Amp);
        printf("  RFO2 Pha : %hu\n", r.rfo2PhaOrSe1Se2);
        printf("  VDD_RF   : %hhu\n", r.vddRf);
    } else {
        printf("  RFO1 Amp : %hu\n", r.rfo1Amp);
        printf("  RFO2 Amp : %hu\n", r.rfo2Amp);
        printf("  I@VDDRF  : %hu\n", r.diffPhaOrCurrent);
        printf("  Ampl diff: %hu\n", r.rfo1PhaOrAmplDiff);
        printf("  SE1-SE2  : %hu\n", r.rfo2PhaOrSe1Se2);
    }
}

void swpTest(const char* title, int target) {
    puts(title);
    printOutcome(QN_SwpTest(target));
}

void antennaTest() {
    puts("Antenna Diagnostic...");
    AntennaSelfTestResult result;
    // Zeroed first, so a field the library leaves alone prints as 0 and not as stack garbage.
    memset(&result, 0, sizeof(result));
    const int status = QN_AntennaSelfTest(&result);
    printOutcome(status);
    if (status == 0) printAntennaValues(result);
}

void clfInformationTest() {
    puts("CLF information test...");
    // Zero-filled buffers print as empty strings if the library leaves them untouched.
    char fwVersion[QN_FW_VERSION_SIZE] = {};
    char hwVersion[QN_HW_VERSION_SIZE] = {};
    char serialNumber[QN_SERIAL_NUMBER_SIZE] = {};
    char productId[QN_PRODUCT_ID_SIZE] = {};
    const int status = QN_CLF_getInfo(fwVersion, hwVersion, serialNumber, productId);
    printOutcome(status);
    if (status != 0) return;
    printf("CLF FW version: %s\n", fwVersion);
    printf("CLF HW version: %s\n", hwVersion);
    printf("CLF Unique s/n: %s\n", serialNumber);
    printf("CLF Product Id: %s\n", productId);
}

void cplcTest() {
    puts("eSE CPLC information test...");
    char cplc[QN_CPLC_SIZE] = {};
    const int status = QN_eSE_getCPLC(cplc);
    printOutcome(status);
    if (status == 0) printf("eSE CPLC value: %s\n", cplc);
}

// Needs the test mode opened by run(). A failed test is only printed, not returned, so the caller
// closes NFC either way.
void runTest(int test, int duration) {
    switch (test) {
        case 0:
            puts("chr_succeed !!!");
            break;
        case 1:
            swpTest("SIM 1 SWP test...", QN_SWP_SIM1);
            break;
        case 2:
            swpTest("SIM 2 SWP test...", QN_SWP_SIM2);
            break;
        case 3: {
            puts("SIM 1 & 2 SWP test...");
            // Both cards are tested before anything is printed, so a failure on SIM 1 does not
            // skip SIM 2 and one line shows both outcomes.
            const int sim1 = QN_SwpTest(QN_SWP_SIM1);
            const int sim2 = QN_SwpTest(QN_SWP_SIM2);
            printf("... SIM1: %s  SIM2: %s\n", outcome(sim1), outcome(sim2));
            break;
        }
        case 4:
            antennaTest();
            break;
        case 5: {
            puts("Card Emulation test...");
            const int status = QN_eSE_CE_Test(duration);
            printOutcome(status);
            if (status == 0) puts("ese_3 succeed");
            break;
        }
        case 6: {
            puts("Read/Write test...");
            const int status = QN_RW_Test(kReaderWriterDuration);
            printOutcome(status);
            if (status == 0) puts("cui succeed");
            break;
        }
        case 7:
            clfInformationTest();
            break;
        case 8:
            cplcTest();
            break;
        // run() lets only 0 to 9 through, so this is test 9.
        default:
            swpTest("eSE SWP test...", QN_SWP_ESE);
            break;
    }
}

}  // namespace

void usage(const char* programName) {
    static const char* const kLines[] = {
        "Usage :  %s X [Y [Z ...]]\n",
        " %s ? : display this information\n",
        " %s 0 : try open / close NFC only\n",
        " %s 1 : run SWP test for SIM1\n",
        " %s 2 : run SWP test for SIM2\n",
        " %s 3 : run SWP test for SIM1+2\n",
        " %s 4 : run antenna self test diagnostic and display the values\n",
        " %s 5 : Card Emulation for 2 seconds\n",
        " %s 6 : R/W mode for 2 seconds\n",
        " %s 7 : Get CLF information (FW, HW, Manuf data)\n",
        " %s 8 : Get eSE CPLC information\n",
        " %s 9 : run SWP test for eSE\n",
    };
    // Each table line is itself the printf format and gets one argument, so a new line must hold
    // exactly one %s and write a literal percent sign as %%.
    for (const char* line : kLines) printf(line, programName);
}

int run(int argc, char** argv) {
    puts("Welcome to QN factorytest library demo");
    if (argc < 2) {
        usage(argv[0]);
        return 0;
    }
    // Only the first character selects the test: "42" runs test 4. An empty argument yields the
    // terminating NUL, which the range check below turns away as invalid.
    const char selector = argv[1][0];
    if (selector == '?') {
        usage(argv[0]);
        puts("Bye");
        return 0;
    }
    if (selector < '0' || selector > '9') {
        printf("Invalid arg: %s\n", argv[1]);
        usage(argv[0]);
        puts("Bye");
        return 0;
    }
    const int test = selector - '0';
    int duration = kDefaultDuration;
    // Again only the first character counts: "7seconds" gives 7, while "10" starts with 1 and
    // keeps the default of 2. The count must match exactly, so a further argument after the
    // duration also brings back the default.
    if (argc == kArgumentCountWithDuration && argv[2][0] >= '2' && argv[2][0] <= '9') duration = argv[2][0] - '0';

    printf(" === TEST #%d ===\n", test);
    puts("Opening NFC...");
    const int opened = QN_TestMode_open();
    printOutcome(opened);
    // Without an open test mode there is nothing to run or close, so the run ends here.
    if (opened != 0) {
        puts("Bye");
        return 0;
    }
    runTest(test, duration);
    puts("Closing NFC...");
    printOutcome(QN_TestMode_close());
    puts("Bye");
    return 0;
}

}  // namespace nfc_factory_test
