# Product makefile fragment of the engineer-mode stack. The device's product
# makefile includes it:
#   $(call inherit-product, <path of this tree>/emd_service/engineermode.mk)
# It adds the programs, declares the HAL to the framework (the device
# manifest fragment, emd_service.xml, comes with the emd_service module) and
# adds the vendor SELinux policy.

ENGINEERMODE_TREE := $(patsubst %/emd_service/,%,$(dir $(lastword $(MAKEFILE_LIST))))

PRODUCT_PACKAGES += \
    emd_service \
    pvx_product_info \
    nfc_factory_test

# The shell client of IEmd, for debuggable builds only: its policy lets only
# the shell of userdebug and eng builds start it.
PRODUCT_PACKAGES_DEBUG += \
    emdctl

DEVICE_FRAMEWORK_COMPATIBILITY_MATRIX_FILE += \
    $(ENGINEERMODE_TREE)/emd_service/emd_service_compatibility_matrix.xml

BOARD_VENDOR_SEPOLICY_DIRS += \
    $(ENGINEERMODE_TREE)/sepolicy
