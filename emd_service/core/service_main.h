#ifndef EMD_SERVICE_CORE_SERVICE_MAIN_H
#define EMD_SERVICE_CORE_SERVICE_MAIN_H

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

// The whole life of the service: size the pool, create and register the
// service object, serve calls. Returns 0 if serving ever ends.
int cpp_main();

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation

#endif  // EMD_SERVICE_CORE_SERVICE_MAIN_H
