#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::pipe {

class TimelineDirectoryCaptureCommandHandler;

/// Pads `text` with spaces to `width`: half of the missing width (rounded
/// down) on each side and the odd space at the end. A text as wide as the
/// field or wider is returned whole.
[[nodiscard]] std::string CentreAlign(const std::string& text, int width);

/// Prints the declarations collected by `handler` as the "SW DIRECTORY" table.
void DumpDirectory(const TimelineDirectoryCaptureCommandHandler& handler, std::ostream& out = std::cout);

struct Device {
    std::uint16_t m_Uid = 0;
    std::string m_Name;
    std::uint16_t m_Cores = 0;
};

struct CounterSet {
    std::uint16_t m_Uid = 0;
    std::string m_Name;
    std::uint16_t m_Count = 0;
};

struct Counter {
    std::uint16_t m_Uid = 0;
    std::uint16_t m_MaxCounterUid = 0;
    std::uint16_t m_Class = 0;
    std::uint16_t m_Interpolation = 0;
    double m_Multiplier = 0.0;
    std::string m_Name;
    std::string m_Description;
    std::string m_Units;
    std::uint16_t m_DeviceUid = 0;
    std::uint16_t m_CounterSetUid = 0;
};

struct Category {
    std::string m_Name;
    std::vector<std::uint16_t> m_Counters;
};

using Categories = std::vector<std::unique_ptr<Category>>;
using Devices = std::map<std::uint16_t, std::unique_ptr<Device>>;
using CounterSets = std::map<std::uint16_t, std::unique_ptr<CounterSet>>;
using Counters = std::map<std::uint16_t, std::shared_ptr<Counter>>;

/// A directory of devices, counter sets and categories of counters.
class ICounterDirectory {
public:
    virtual ~ICounterDirectory() = default;

    [[nodiscard]] virtual std::uint16_t GetCategoryCount() const = 0;
    [[nodiscard]] virtual std::uint16_t GetDeviceCount() const = 0;
    [[nodiscard]] virtual std::uint16_t GetCounterSetCount() const = 0;
    [[nodiscard]] virtual std::uint16_t GetCounterCount() const = 0;

    [[nodiscard]] virtual const Categories& GetCategories() const = 0;
    [[nodiscard]] virtual const Devices& GetDevices() const = 0;
    [[nodiscard]] virtual const CounterSets& GetCounterSets() const = 0;
    [[nodiscard]] virtual const Counters& GetCounters() const = 0;
};

/// Prints the devices, the counter sets and every category with its counters.
void DumpCounterDirectory(const ICounterDirectory& counterDirectory, std::ostream& out = std::cout);

}  // namespace orvane::pipe
