// nydev_device_api.h - registers the accelerator (device type 14) with the
// graph runtime. Graph-runtime modules can be created for it only afterwards.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0; registering again changes nothing.
int NYDEVRegisterDeviceAPI(void);

#ifdef __cplusplus
}
#endif
