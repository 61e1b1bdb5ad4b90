// Facts of the product that several layers share, each written here once.
#ifndef PV_CORE_KPRODUCT_H
#define PV_CORE_KPRODUCT_H

// The one browser extension that is ours. Its identifier names its origin,
// its local-storage file and its settings entry; a macro, so that it joins
// the literals around it.
#define PV_EXTENSION_ID "hdlheflidpohcjiefeogmcljhkkndkge"

// The program's web port when the ini file names none that can be used.
constexpr int kDefaultWebPort = 40000;

#endif  // PV_CORE_KPRODUCT_H
