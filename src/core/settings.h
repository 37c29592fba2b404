// The codec's settings from the environment: RUXA_THREADS=N caps the worker
// threads, RUXA_MEMORY_BUDGET=N sets the memory budget in MiB. Each is a
// positive whole number in decimal; an empty value counts as unset. The
// binding layer refuses any other value when the module is imported
// (settings_error), so that a mistyped setting is never silently ignored.
#ifndef RUXA_SETTINGS_H
#define RUXA_SETTINGS_H

#include <cstdint>
#include <cstdlib>
#include <string>

namespace ruxa {

// The largest value of each setting: a budget of 2^40 MiB and more, or
// more threads than an int counts, is a mistake.
constexpr uint64_t kMostBudgetMib = (uint64_t(1) << 40) - 1;
constexpr uint64_t kMostThreads = 2147483647;

// Whether `text` is a whole decimal number from 1 to `most` (digits only:
// no sign, blank or unit); its value then in `value`.
inline bool parse_setting(const char *text, uint64_t most, uint64_t &value) {
    uint64_t v = 0;
    if (*text == '\0') return false;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint64_t(*p - '0');
        if (v > most) return false;
    }
    if (v == 0) return false;
    value = v;
    return true;
}

// The refusal of the settings in the environment now: empty when every one
// is unset, empty or valid, else the message that names the first one that
// is not.
inline std::string settings_error() {
    const struct {
        const char *name;
        uint64_t most;
        const char *unit;
    } settings[] = {{"RUXA_THREADS", kMostThreads, "worker threads"},
                    {"RUXA_MEMORY_BUDGET", kMostBudgetMib, "MiB"}};
    for (const auto &s : settings) {
        const char *text = std::getenv(s.name);
        uint64_t value;
        if (!text || !*text || parse_setting(text, s.most, value)) continue;
        return std::string(s.name) + "='" + text + "' must be a whole number of " + s.unit +
               " from 1 to " + std::to_string(s.most) + " (or empty, for the default)";
    }
    return std::string();
}

}  // namespace ruxa

#endif
