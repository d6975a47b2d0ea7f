"""One line on what each method does, for the methods whose .hal file has no
doc comment (/** ... */) before them. The released .hal files are frozen (a
changed comment changes their hash in current.txt), so their lines live here.

Keyed by the interface's fully qualified name, then by method. The generator
refuses a package in which a method has neither a doc comment nor a line
here, and a line here that names no method of the interfaces it reads.
"""

_EM = "vendor.brixvale.hardware.engineermode"

SUMMARIES = {
    _EM + "@1.0::IEmd": {
        "setCallback": "registers the client callback that sendToServer delivers to (null clears it)",
        "sendToServer": "delivers a greeting to the registered callback; false when none is registered",
        "sendToServerWithCallBack": "delivers a greeting to the given callback",
        "setSmsFormat": "sets persist.vendor.radio.smsformat",
        "setCtIREngMode": "sets persist.vendor.radio.ct.ir.engmode",
        "setTestSimCardType": "sets persist.vendor.radio.testsim.cardtype",
        "setPreferGprsMode": "sets persist.vendor.radio.gprs.prefer",
        "setRadioCapabilitySwitchEnable": "sets persist.vendor.radio.simswitch.emmode",
        "setDisableC2kCap": "sets persist.vendor.radio.disable_c2k_cap",
        "setImsTestMode": "sets persist.vendor.radio.imstestmode",
        "setDsbpSupport": "sets persist.vendor.radio.bxv_dsbp_support",
        "setVolteMalPctid": "sets vendor.ril.volte.mal.pctid",
        "btStartRelayer": "relays a tester on 127.0.0.1:PORT to the Bluetooth controller (SPEED: serial baud)",
        "btStopRelayer": "stops the relayer",
        "btIsBLESupport": "whether the controller supports Bluetooth LE (1 yes, 0 no)",
        "btIsBLEEnhancedSupport": "whether the controller supports the LE enhanced tests",
        "btInit": "opens the Bluetooth test link; the other bt operations answer -1 before it (0 ok)",
        "btUninit": "closes the Bluetooth test link",
        "btDoTest": "runs one Bluetooth RF test step of KIND with its arguments",
        "btHciCommandRun": "sends one raw HCI command and answers the event bytes",
        "btStartNoSigRxTest": "starts the non-signalling RX test",
        "btEndNoSigRxTest": "ends the non-signalling RX test and answers its counts",
        "btIsComboSupport": "whether the chip is a combo chip (always 1)",
        "btPollingStart": "starts the engineering-test library's polling (answers 1)",
        "btPollingStop": "stops the engineering-test library's polling (answers 1)",
    },
    _EM + "@1.1::IEmd": {
        "setMdResetDelay": "sets vendor.brixvale.debug.md.reset.wait",
        "setWcnCoreDump": "sets persist.vendor.connsys.coredump.mode",
        "setOmxVencLogEnable": "sets vendor.bxv.omx.enable.venc.log",
        "setOmxVdecLogEnable": "sets the three OMX video decoder log properties",
        "setVdecDriverLogEnable": "sets vendor.bxv.vdec.log",
        "setSvpLogEnable": "sets vendor.bxv.vdectlc.log",
        "setOmxCoreLogEnable": "sets vendor.bxv.omx.core.log",
        "setVencDriverLogEnable": "sets vendor.bxv.venc.h264.showlog",
        "setModemWarningEnable": "sets persist.vendor.radio.modem.warning",
        "genMdLogFilter": "accepted and ignored (answers true)",
        "setUsbPort": "sets vendor.usb.port.mode",
        "setUsbOtgSwitch": "sets persist.vendor.usb.otg.switch",
        "setEmUsbValue": "sets vendor.em.usb.value",
        "setEmUsbType": "sets vendor.em.usb.set",
        "setBypassEn": "sets vendor.em.usb.bypass.enable",
        "setBypassDis": "sets vendor.em.usb.bypass.disable",
        "setBypassService": "sets vendor.em.usb.bypass.service",
        "setMoms": "sets persist.vendor.sys.disable.moms",
        "clearItemsforRsc": "accepted and ignored (answers true)",
    },
    _EM + "@1.2::IEmd": {
        "getFilePathListWithCallBack": "lists the modem configuration files under PATH to the callback",
        "setEmConfigure": "sets the property NAME to VALUE, where the policy allows it",
        "btIsEmSupport": "whether the Bluetooth test engine is present (always 1)",
        "isNfcSupport": "creates the NFC client (always 1); connect answers false until this has run",
        "isGauge30Support": "whether the fuel gauge 3.0 is present (always 1)",
        "readMnlConfigFile": "answers the GNSS configuration file's bytes",
        "writeMnlConfigFile": "replaces the GNSS configuration file with CONTENT",
    },
    _EM + "@1.3::IEmd": {
        "setNfcResponseFunction": "registers the receiver of the NFC stack's answers",
        "connect": "connects to the NFC stack's test socket (after isNfcSupport); true when connected",
        "disconnect": "closes the NFC connection",
        "sendNfcRequest": "sends one request to the NFC stack; answers come to the receiver",
    },
}
