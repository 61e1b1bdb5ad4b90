// The mark of the library's few exported names; exports.map lets out only these.
#ifndef PV_IEEXT_EXPORT_H
#define PV_IEEXT_EXPORT_H

#define PV_EXPORT extern "C" __attribute__((visibility("default")))

#endif  // PV_IEEXT_EXPORT_H
