// The demo's azimuth fringe rate against the table of cases that the
// stack's fringe-rate step runs too (python/tests/test_stack.py), so that
// the two estimators of the one formula keep agreeing.
#include "demo_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

const std::string cases_dir = std::string(VARNOLT_SOURCE_DIR) + "/tests/data/fringe_cases/";

TEST(FringeCases, TheDemosEstimateIsTheTables)
{
    std::ifstream f(cases_dir + "cases.json");
    ASSERT_TRUE(f) << cases_dir;
    const nlohmann::json table = nlohmann::json::parse(f);
    ASSERT_GE(table["cases"].size(), 2u);
    for (const auto &c : table["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        demo::Raster z;
        ASSERT_TRUE(demo::read_complex(cases_dir + c["file"].get<std::string>(), c["width"], z));
        double fm = 0, x = 1;
        for (double k : c["fm_rate"]) {
            fm += k * x;
            x *= c["sample"].get<double>();
        }
        const demo::FringeRate r = demo::fringe_rate(z, c["azimuth_looks"], fm, c["prf"]);
        EXPECT_EQ(r.pairs, c["line_pairs"].get<int64_t>());
        EXPECT_EQ(r.used, c["used"].get<bool>());
        EXPECT_NEAR(r.agreement, c["agreement"].get<double>(), 1e-6);
        EXPECT_NEAR(r.rate, c["rate"].get<double>(), 1e-7);
        EXPECT_NEAR(r.shift, c["shift"].get<double>(), 1e-5);
    }
}

} // namespace
