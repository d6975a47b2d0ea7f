// NFC factory-test library (host stand-in): test mode and the factory tests
// of the NFC controller. Every function returns 0 for success.
#ifndef QN_FACTORY_TEST_H
#define QN_FACTORY_TEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What QN_AntennaSelfTest measures: 13 bytes, no padding. vddRf picks the
// meaning of the six 16-bit fields (see the tool's antenna output).
typedef struct __attribute__((packed)) {
    uint16_t diffAmp;
    uint16_t diffPhaOrCurrent;
    uint16_t rfo1Amp;
    uint16_t rfo1PhaOrAmplDiff;
    uint16_t rfo2Amp;
    uint16_t rfo2PhaOrSe1Se2;
    uint8_t vddRf;
} AntennaSelfTestResult;

// Buffer sizes the library fills, terminator included.
#define QN_FW_VERSION_SIZE 11
#define QN_HW_VERSION_SIZE 6
#define QN_SERIAL_NUMBER_SIZE 15
#define QN_PRODUCT_ID_SIZE 5
#define QN_CPLC_SIZE 85

// SWP targets of QN_SwpTest.
#define QN_SWP_SIM1 1
#define QN_SWP_SIM2 2
#define QN_SWP_ESE 3

int QN_TestMode_open(void);
int QN_TestMode_close(void);
int QN_SwpTest(int target);
int QN_AntennaSelfTest(AntennaSelfTestResult* result);
int QN_eSE_CE_Test(int seconds);
int QN_RW_Test(int seconds);
int QN_CLF_getInfo(char* fwVersion, char* hwVersion, char* serialNumber, char* productId);
int QN_eSE_getCPLC(char* cplc);

#ifdef __cplusplus
}
#endif

#endif  // QN_FACTORY_TEST_H
