#pragma once

// A room property table shaped like real ones: short well-known keys with numbers, custom string
// keys with texts, a few arrays and a nested table.

#include <memory>
#include <string>
#include <vector>

#include "serialization/value.hpp"

namespace bench {

inline std::shared_ptr<tavix::ser::Hashtable> make_property_table(int entries) {
    using tavix::ser::Value;
    auto table = std::make_shared<tavix::ser::Hashtable>();
    for (int i = 0; i < entries; ++i) {
        switch (i % 4) {
            case 0:
                table->emplace(Value{static_cast<unsigned char>(i % 256)}, Value{i});
                break;
            case 1:
                table->emplace(Value{"prop_" + std::to_string(i)}, Value{std::string(48, 'v')});
                break;
            case 2:
                table->emplace(Value{"arr_" + std::to_string(i)}, Value{std::vector<int>(16, i)});
                break;
            default: {
                auto nested = std::make_shared<tavix::ser::Hashtable>();
                nested->emplace(Value{"x"}, Value{1.5f});
                nested->emplace(Value{"name"}, Value{std::string(30, 'n')});
                table->emplace(Value{"tbl_" + std::to_string(i)}, Value{nested});
            }
        }
    }
    return table;
}

}  // namespace bench
