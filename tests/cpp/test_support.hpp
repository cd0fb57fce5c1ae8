// Builders shared by the C++ tests: a material or a layer that must be valid
// (a construction failure is reported as a test failure, not a crash).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "corvex/material.hpp"
#include "corvex/point_kernel.hpp"

namespace corvex::test_support {

inline Material mat(std::vector<CompositionEntry> c, double density,
                    std::string fraction = "mass") {
    auto m = Material::make(std::move(c), density, std::move(fraction));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(m).value() : Material{};
}

inline Layer layer(double t, const Material* m = nullptr) {
    auto l = Layer::make(t, m);
    EXPECT_TRUE(l.ok());
    return *l;
}

}  // namespace corvex::test_support
