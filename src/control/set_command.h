// The SET command: a filter changes any server setting at run time.
#pragma once

#include <cstdint>

#include "platform/relaxed.h"
#include "transaction/transdata.h"

namespace kv {

// "SET item value": 0, or 21 no item, 23 bad value, 24 junk, 26 unknown item.
int set_command(TRANSDATA* t, char* rest);

// ON, OFF or INVERT into *flag: 0, 23 or 24 (after reporting).
int set_flag_value(TRANSDATA* t, const char* item, char* value, Relaxed<uint8_t>* flag);
// A whole number within [lower, upper] (unsigned comparison), stored times
// multiplier: 0, 23 or 24.
int set_integer_value(TRANSDATA* t, const char* item, char* value, Relaxed<uint32_t>* setting,
                      uint32_t lower, uint32_t upper, uint32_t multiplier);
// A decimal in thousandths within [lower, upper]: 0, 23 or 24.
int set_decimal_value(TRANSDATA* t, const char* item, char* value, Relaxed<int32_t>* setting,
                      int32_t lower, int32_t upper, int32_t multiplier);

}  // namespace kv
