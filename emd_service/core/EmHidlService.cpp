// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "em_hidl"

#include "EmHidlService.h"

#include <cstdio>

#include <cutils/properties.h>
#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

// Both sendToServer operations deliver this same text; the data a client passes is only logged.
constexpr char kGreeting[] = "I am HIDL service from EMd!";

// Slots left out of a row are initialised to null, which is where runPropertyCommand stops.
// Android keeps persist. properties across a reboot; the others are gone after it. The label
// serves the log only, while the state is recorded under the method's own name.
constexpr PropertyCommand kSmsFormat{"setSmsFormat", {"persist.vendor.radio.smsformat"}};
constexpr PropertyCommand kCtIREngMode{"setCtIREngMode", {"persist.vendor.radio.ct.ir.engmode"}};
constexpr PropertyCommand kTestSimCardType{"setTestSimCardType", {"persist.vendor.radio.testsim.cardtype"}};
constexpr PropertyCommand kPreferGprsMode{"setPreferGprsMode", {"persist.vendor.radio.gprs.prefer"}};
constexpr PropertyCommand kRadioCapabilitySwitchEnable{"setRadioCapabilitySwitchEnable", {"persist.vendor.radio.simswitch.emmode"}};
constexpr PropertyCommand kDisableC2kCap{"setDisableC2kCap", {"persist.vendor.radio.disable_c2k_cap"}};
constexpr PropertyCommand kImsTestMode{"setImsTestMode", {"persist.vendor.radio.imstestmode"}};
constexpr PropertyCommand kDsbpSupport{"setDsbpSupport", {"persist.vendor.radio.bxv_dsbp_support"}};
constexpr PropertyCommand kVolteMalPctid{"setVolteMalPctid", {"vendor.ril.volte.mal.pctid"}};
constexpr PropertyCommand kMdResetDelay{"setMdResetDelay", {"vendor.brixvale.debug.md.reset.wait"}};
constexpr PropertyCommand kWcnCoreDump{"setWcnCoreDump", {"persist.vendor.connsys.coredump.mode"}};
constexpr PropertyCommand kOmxVencLogEnable{"setOmxVencLogEnable", {"vendor.bxv.omx.enable.venc.log"}};
constexpr PropertyCommand kOmxVdecLogEnable{
    "setOmxVdecLogEnable", {"vendor.bxv.omx.enable.mvamgr.log", "vendor.bxv.omx.vdec.log", "vendor.bxv.omx.vdec.perf.log"}};
constexpr PropertyCommand kVdecDriverLogEnable{"setVdecDriverLogEnable", {"vendor.bxv.vdec.log"}};
constexpr PropertyCommand kSvpLogEnable{"setSvpLogEnable", {"vendor.bxv.vdectlc.log"}};
constexpr PropertyCommand kOmxCoreLogEnable{"setOmxCoreLogEnable", {"vendor.bxv.omx.core.log"}};
constexpr PropertyCommand kVencDriverLogEnable{"setVencDriverLogEnable", {"vendor.bxv.venc.h264.showlog"}};
constexpr PropertyCommand kModemWarningEnable{"setModemWarningEnable", {"persist.vendor.radio.modem.warning"}};
constexpr PropertyCommand kUsbPort{"setUsbPort", {"vendor.usb.port.mode"}};
constexpr PropertyCommand kUsbOtgSwitch{"setUsbOtgSwitch", {"persist.vendor.usb.otg.switch"}};
constexpr PropertyCommand kEmUsbValue{"setEmUsbValue", {"vendor.em.usb.value"}};
// Label and method differ: setEmUsbType logs as setEmUsbSet but is recorded as setEmUsbType. The
// three bypass commands below differ likewise.
constexpr PropertyCommand kEmUsbType{"setEmUsbSet", {"vendor.em.usb.set"}};
constexpr PropertyCommand kBypassEn{"setEmBypassEn", {"vendor.em.usb.bypass.enable"}};
constexpr PropertyCommand kBypassDis{"setEmBypassDis", {"vendor.em.usb.bypass.disable"}};
constexpr PropertyCommand kBypassService{"setEmBypassService", {"vendor.em.usb.bypass.service"}};
constexpr PropertyCommand kMoms{"setMoms", {"persist.vendor.sys.disable.moms"}};

}  // namespace

EmHidlService::EmHidlService(const char* name, std::chrono::milliseconds nfcConnectPause)
    : mNfcConnectPause(nfcConnectPause) {
    ALOGI("EmHidlService name = [%s]", name);
    // Returning here leaves mRegistrationName unset and mName empty, so onFirstRef skips the
    // registration.
    if (name == nullptr) {
        ALOGE("Paramter invalid");
        return;
    }
    // Pool threads may log the name as soon as the service is callable.
    snprintf(mName, sizeof(mName), "%s", name);
    // Kept apart from mName, which holds at most 63 characters: a 70-character name is logged by
    // its first 63 and registered whole.
    mRegistrationName = name;
}

// The registration waits for the first strong reference (the one the creator
// takes as `new` returns, in the same statement), not for the constructor:
// registerAsService(name) wraps `this` in a strong reference of its own for
// the call, and when the registration is refused (the instance missing from
// the manifest, the service manager denying it) releasing that reference
// would free the object inside its own constructor, had nothing else held it
// yet. Here the creator's reference outlives the registration, so a refused
// service lives on, unreachable, as the process keeps running.
void EmHidlService::onFirstRef() {
    IEmd::onFirstRef();
    if (!mRegistrationName) return;
    const char* name = mRegistrationName->c_str();
    // Once this succeeds, calls can arrive on pool threads before this method has finished, which
    // is why the reset below takes mLock. A failed status is only logged, at the same level as
    // success, and no retry follows.
    const ::android::status_t status = registerAsService(name);
    if (status == ::android::OK) {
        ALOGI("EmHidlService() registerAsService() for name=[%s] successful status=[%d]", name, status);
    } else {
        ALOGI("EmHidlService() registerAsService() for name=[%s] failed status=[%d]", name, status);
    }
    {
        // Drop any callback a client registered in the moment since the registration.
        std::lock_guard<std::mutex> guard(mLock);
        mLogCallback = nullptr;
    }
    ALOGI("EmHidlService Done!");
}

// Takes no lock, as no strong reference is left through which another call could arrive. The
// client is disconnected explicitly, because clearing mNfc alone would not destroy it if another
// reference still held it.
EmHidlService::~EmHidlService() {
    if (mNfc != nullptr) {
        mNfc->disconnect();
        mNfc = nullptr;
    }
    mNfcResponse = nullptr;
    mLogCallback = nullptr;
}

// property_set returns 0 on success. The operation name goes into the refusal record with the
// property and the value, and the report's "last refusal" line shows them together.
bool EmHidlService::setPropertyChecked(const char* operation, const char* property, const char* value) {
    if (property_set(property, value) == 0) return true;
    ALOGE("[%s] property_set(%s, %s) refused", mName, property, value);
    mState.recordPropertyRefusal(operation, property, value);
    return false;
}

// operation is what the state records, command.label what the log prints. When setOmxVdecLogEnable
// gets "1", three properties are set to "1"; if the first is refused, the other two are still
// tried and the result is false.
bool EmHidlService::runPropertyCommand(const char* operation, const PropertyCommand& command, const hidl_string& data) {
    return tracked(operation, [&] {
        ALOGI("[%s] %s() data = [%s]!!!!", mName, command.label, data.c_str());
        // Counted before the writes, so a refused command counts as run too.
        mState.recordPropertyCommand(operation);
        bool allSet = true;
        for (const char* property : command.properties) {
            if (property == nullptr) break;
            // The call must stay to the left of &&: with allSet first, one refusal would
            // short-circuit the rest and leave the remaining properties unset.
            allSet = setPropertyChecked(operation, property, data.c_str()) && allSet;
        }
        return allSet;
    });
}

// This is a call to the client that lasts until it answers, so it must be made without mLock.
// callback must not be null; both callers test it first.
bool EmHidlService::deliver(const sp<IEmCallback>& callback, const hidl_string& text) {
    Return<bool> answer = callback->deliverToClient(text);
    // A HIDL Return that carries a transport error aborts the process if it is read or destroyed
    // unchecked, so isOk() has to come first. A client that has died ends up here.
    if (!answer.isOk()) {
        ALOGE("[%s] deliverToClient failed: %s", mName, answer.description().c_str());
        return false;
    }
    // A client that answers false and one that cannot be reached look the same to the caller; only
    // the log tells them apart.
    return answer;
}

// Gives the caller true without acting; through tracked, the operation still gets its log entry.
bool EmHidlService::noOperation() { return true; }

// ---- Client callback channel ----

Return<void> EmHidlService::setCallback(const sp<IEmCallback>& callback) {
    ::emd::state::OperationScope scope(mState, __func__);
    // The scope above is opened directly because tracked needs a body that returns a value.
    ALOGI("[%s] setCallback()", mName);
    sp<IEmCallback> previous;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // This extra reference keeps the assignment below from dropping the last one while mLock
        // is held.
        previous = mLogCallback;
        // A null callback is accepted and clears the registration; sendToServer then returns
        // false.
        mLogCallback = callback;
    }
    // previous is released here, outside the lock.
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::sendToServer(const hidl_string& data) {
    return tracked(__func__, [&] { return sendToRegistered(data); });
}

bool EmHidlService::sendToRegistered(const hidl_string& data) {
    ALOGI("[%s] sendToServer() data = [%s]!!!!", mName, data.c_str());
    sp<IEmCallback> callback;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Takes its own reference under the lock and calls the client after releasing it.
        // std::mutex is not recursive, so a client that calls setCallback from within
        // deliverToClient would otherwise block for good. If the callback is replaced meanwhile,
        // the greeting goes to the old one, which this reference keeps alive.
        callback = mLogCallback;
    }
    if (callback == nullptr) {
        ALOGI("[%s] mLogCallback is null", mName);
        return false;
    }
    return deliver(callback, kGreeting);
}

// Uses the callback for this one call and does not store it, so the registered one stays as it is
// and mLock is not needed.
Return<bool> EmHidlService::sendToServerWithCallBack(const hidl_string& data, const sp<IEmCallback>& callback) {
    return tracked(__func__, [&] {
        ALOGI("[%s] sendToServer() data = [%s]!!!!", mName, data.c_str());
        if (callback == nullptr) {
            ALOGI("[%s] callback is null", mName);
            return false;
        }
        return deliver(callback, kGreeting);
    });
}

// ---- Property commands ----

Return<bool> EmHidlService::setSmsFormat(const hidl_string& data) { return runPropertyCommand(__func__, kSmsFormat, data); }
// __func__ has to be taken in each wrapper: inside runPropertyCommand it would name that function,
// and the commands would all be recorded under one name.
Return<bool> EmHidlService::setCtIREngMode(const hidl_string& data) { return runPropertyCommand(__func__, kCtIREngMode, data); }
Return<bool> EmHidlService::setTestSimCardType(const hidl_string& data) { return runPropertyCommand(__func__, kTestSimCardType, data); }
Return<bool> EmHidlService::setPreferGprsMode(const hidl_string& data) { return runPropertyCommand(__func__, kPreferGprsMode, data); }
Return<bool> EmHidlService::setRadioCapabilitySwitchEnable(const hidl_string& data) {
    return runPropertyCommand(__func__, kRadioCapabilitySwitchEnable, data);
}
Return<bool> EmHidlService::setDisableC2kCap(const hidl_string& data) { return runPropertyCommand(__func__, kDisableC2kCap, data); }
Return<bool> EmHidlService::setImsTestMode(const hidl_string& data) { return runPropertyCommand(__func__, kImsTestMode, data); }
Return<bool> EmHidlService::setDsbpSupport(const hidl_string& data) { return runPropertyCommand(__func__, kDsbpSupport, data); }
Return<bool> EmHidlService::setVolteMalPctid(const hidl_string& data) { return runPropertyCommand(__func__, kVolteMalPctid, data); }
Return<bool> EmHidlService::setMdResetDelay(const hidl_string& data) { return runPropertyCommand(__func__, kMdResetDelay, data); }
Return<bool> EmHidlService::setWcnCoreDump(const hidl_string& data) { return runPropertyCommand(__func__, kWcnCoreDump, data); }
Return<bool> EmHidlService::setOmxVencLogEnable(const hidl_string& data) { return runPropertyCommand(__func__, kOmxVencLogEnable, data); }
Return<bool> EmHidlService::setOmxVdecLogEnable(const hidl_string& data) { return runPropertyCommand(__func__, kOmxVdecLogEnable, data); }
Return<bool> EmHidlService::setVdecDriverLogEnable(const hidl_string& data) {
    return runPropertyCommand(__func__, kVdecDriverLogEnable, data);
}
Return<bool> EmHidlService::setSvpLogEnable(const hidl_string& data) { return runPropertyCommand(__func__, kSvpLogEnable, data); }
Return<bool> EmHidlService::setOmxCoreLogEnable(const hidl_string& data) { return runPropertyCommand(__func__, kOmxCoreLogEnable, data); }
Return<bool> EmHidlService::setVencDriverLogEnable(const hidl_string& data) {
    return runPropertyCommand(__func__, kVencDriverLogEnable, data);
}
Return<bool> EmHidlService::setModemWarningEnable(const hidl_string& data) {
    return runPropertyCommand(__func__, kModemWarningEnable, data);
}
Return<bool> EmHidlService::setUsbPort(const hidl_string& data) { return runPropertyCommand(__func__, kUsbPort, data); }
Return<bool> EmHidlService::setUsbOtgSwitch(const hidl_string& data) { return runPropertyCommand(__func__, kUsbOtgSwitch, data); }
Return<bool> EmHidlService::setEmUsbValue(const hidl_string& data) { return runPropertyCommand(__func__, kEmUsbValue, data); }
Return<bool> EmHidlService::setEmUsbType(const hidl_string& data) { return runPropertyCommand(__func__, kEmUsbType, data); }
Return<bool> EmHidlService::setBypassEn(const hidl_string& data) { return runPropertyCommand(__func__, kBypassEn, data); }
Return<bool> EmHidlService::setBypassDis(const hidl_string& data) { return runPropertyCommand(__func__, kBypassDis, data); }
Return<bool> EmHidlService::setBypassService(const hidl_string& data) { return runPropertyCommand(__func__, kBypassService, data); }
Return<bool> EmHidlService::setMoms(const hidl_string& data) { return runPropertyCommand(__func__, kMoms, data); }

// The client names the property here, so there is no table row. Calls are counted together under
// setEmConfigure whichever property they set; the state keeps a property's name only when the
// write is refused.
Return<bool> EmHidlService::setEmConfigure(const hidl_string& name, const hidl_string& value) {
    // Saved outside the lambda, in whose body __func__ would name the lambda's call operator
    // instead.
    const char* const operation = __func__;
    return tracked(operation, [&] {
        ALOGI("setEmConfigure() name = [%s],value = [%s]!!!!", name.c_str(), value.c_str());
        mState.recordPropertyCommand(operation);
        return setPropertyChecked(operation, name.c_str(), value.c_str());
    });
}

Return<bool> EmHidlService::genMdLogFilter(const hidl_string& /*name*/, const hidl_string& /*data*/) {
    return tracked(__func__, [&] { return noOperation(); });
}
Return<bool> EmHidlService::clearItemsforRsc() {
    return tracked(__func__, [&] { return noOperation(); });
}

Return<int32_t> EmHidlService::isGauge30Support() {
    // A fixed answer, with nothing probed; int32_t matches what the HIDL method returns.
    return tracked(__func__, [] { return int32_t{1}; });
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
