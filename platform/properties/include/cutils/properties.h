// Host stand-in for the platform's system property API (libcutils).
#ifndef CUTILS_PROPERTIES_H
#define CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Sets a property; 0 on success, -1 when the property service refuses it.
int property_set(const char* key, const char* value);

// Copies the value (at most PROPERTY_VALUE_MAX - 1 bytes and a NUL) into
// value, or default_value when the property is unset; returns the length.
int property_get(const char* key, char* value, const char* default_value);

#ifdef __cplusplus
}
#endif

#endif  // CUTILS_PROPERTIES_H
