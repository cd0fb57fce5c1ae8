// The build-up record files and the rules over records: the JSON text (the
// bytes Python's json module writes and the errors it reports), the file
// writes that must never lose a cached Monte Carlo result, the dose totals of
// coupled records and the weights of a fit. Expected texts were produced by
// Python's json module; expected numbers are hand calculations.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "corvex/buildup_fit.hpp"
#include "corvex/buildup_record.hpp"
#include "corvex/files.hpp"
#include "corvex/json.hpp"

namespace corvex {
namespace {

// ------------------------------------------------------------------ JSON

TEST(Json, WritesWhatPythonsJsonDumpsWritesWithIndentTwo) {
    using K = JsonValue::Kind;
    // Members are appended in order, and the expected text keeps that order rather than sorting
    // it.
    JsonValue mc = JsonValue::empty(K::Object);
    mc.members.emplace_back("dose-AP-neutron", JsonValue::of(1e-05));
    mc.members.emplace_back("b", JsonValue::of(0.1));
    JsonValue record = JsonValue::empty(K::Object);
    record.members.emplace_back("mc", mc);
    record.members.emplace_back("empty", JsonValue::empty(K::Object));
    record.members.emplace_back("list", JsonValue::empty(K::Array));
    record.members.emplace_back("optical_thickness", JsonValue::of(2.0));
    // integer takes digit text, so the value is written as given, "3", while a double 2.0 is
    // written "2.0".
    record.members.emplace_back("n", JsonValue::integer("3"));
    record.members.emplace_back("s", JsonValue::string("\xc3\xa9\x01"));
    record.members.emplace_back("big", JsonValue::of(1e16));
    record.members.emplace_back("nan", JsonValue::of(std::nan("")));
    record.members.emplace_back("t", JsonValue::empty(K::True));
    record.members.emplace_back("z", JsonValue::empty(K::Null));
    JsonValue doc = JsonValue::empty(K::Array);
    doc.items.push_back(record);
    EXPECT_EQ(write_json(doc),
              "[\n  {\n    \"mc\": {\n      \"dose-AP-neutron\": 1e-05,\n      \"b\": 0.1\n    },\n"
              "    \"empty\": {},\n    \"list\": [],\n    \"optical_thickness\": 2.0,\n"
              "    \"n\": 3,\n    \"s\": \"\\u00e9\\u0001\",\n    \"big\": 1e+16,\n"
              "    \"nan\": NaN,\n    \"t\": true,\n    \"z\": null\n  }\n]");
}

// Follows Python's float repr: shortest digits and ".0" on integral values. From 1e16 up and below
// 1e-4 it uses an exponent with a sign and at least two digits, and infinities are spelled as
// Python's json writes them.
TEST(Json, FloatTextIsPythonsRepr) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},       {0.1, "0.1"},          {1e-05, "1e-05"},   {0.0001, "0.0001"},
        {1e16, "1e+16"},    {1e15, "1000000000000000.0"}, {-0.0, "-0.0"},
        {1.0 / 3.0, "0.3333333333333333"}, {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(python_float_text(x), text) << text;
}

TEST(Json, ReadsValuesAndReportsErrorsAsJsonLoads) {
    JsonValue v;
    JsonSyntaxError e;
    // The second argument is the nesting limit; the too_deep case below shows a limit of 3
    // refusing four levels.
    ASSERT_TRUE(read_json("[1.5e3, -0, 12345678901234567890]", 100, v, e));
    ASSERT_EQ(v.items.size(), 3u);
    EXPECT_EQ(v.items[0].kind, JsonValue::Kind::Number);
    EXPECT_EQ(v.items[0].number, 1500.0);
    // A number with no fraction or exponent stays Integer, even -0, and its digit text is stored
    // unconverted.
    EXPECT_EQ(v.items[1].kind, JsonValue::Kind::Integer);
    EXPECT_EQ(v.items[2].text, "12345678901234567890");  // digits kept, no rounding

    const struct {
        const char* text;
        const char* message;
        // position is the zero-based offset where reading failed. In "[1,]" offset 3 is the "]"
        // where a value was expected, and in "[1] x" offset 4 is the "x".
        std::size_t position;
    } errors[] = {
        {"[1,]", "Expecting value", 3},
        {"{\"a\" 1}", "Expecting ':' delimiter", 5},
        {"[1] x", "Extra data", 4},
        {"", "Expecting value", 0},
    };
    for (const auto& c : errors) {
        JsonSyntaxError err;
        EXPECT_FALSE(read_json(c.text, 100, v, err)) << c.text;
        EXPECT_EQ(err.message, c.message) << c.text;
        EXPECT_EQ(err.position, c.position) << c.text;
        // Ordinary syntax errors leave too_deep false, so callers can tell them apart from a
        // nesting refusal.
        EXPECT_FALSE(err.too_deep);
    }
    JsonSyntaxError deep;
    EXPECT_FALSE(read_json("[[[[1]]]]", 3, v, deep));
    EXPECT_TRUE(deep.too_deep);
}

// ----------------------------------------------------------------- files

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place and creates the directory, giving each
        // test its own directory.
        char tmpl[] = "/tmp/corvex-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Removes the directory and everything left in it, whatever the test did.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(Files, ReplaceKeepsTheModeAndLeavesNoCopyBehind) {
    const std::string path = dir_ + "/cache.json";
    // write_file and read_file return 0 on success and an errno value on failure.
    ASSERT_EQ(write_file(path, "old"), 0);
    // A mode unlike the default shows that the replacement kept the old file's mode rather than
    // taking one from the umask.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(write_file(path, "new content"), 0);
    std::string back;
    ASSERT_EQ(read_file(path, back), 0);
    EXPECT_EQ(back, "new content");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only the file itself is left in the directory.
    std::string listing;
    // ls -A also lists hidden entries, except . and .., so a temporary left by the write would
    // show up.
    FILE* ls = popen(("ls -A '" + dir_ + "'").c_str(), "r");
    for (int c; (c = fgetc(ls)) != EOF;) listing += static_cast<char>(c);
    pclose(ls);
    EXPECT_EQ(listing, "cache.json\n");
}

TEST_F(Files, NewFileTakesTheUmaskAndFailuresAreErrnoValues) {
    // A known umask makes the new file's mode predictable; the expected 0644 has the group and
    // other write bits masked out. The old umask is restored straight after so later tests are
    // unaffected.
    const mode_t old = umask(022);
    const std::string path = dir_ + "/new.json";
    EXPECT_EQ(write_file(path, "x"), 0);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    std::string out;
    EXPECT_EQ(read_file(dir_ + "/missing.json", out), ENOENT);
    EXPECT_EQ(write_file(dir_ + "/no/such/dir.json", "x"), ENOENT);
    // Writing onto a directory path fails with EISDIR instead of replacing the directory.
    EXPECT_EQ(write_file(dir_, "x"), EISDIR);
}

// --------------------------------------------------------------- records

// A record held in plain maps, as a C++ caller would hold it.
class MapRecord final : public RecordDicts {
public:
    std::map<std::string, double> d[4];

    // Never returns an empty optional: every key is either present or absent.
    std::optional<bool> has(RecordField f, std::string_view key) override {
        return at(f).count(std::string(key)) > 0;
    }
    Found get(RecordField f, std::string_view key, double& out) override {
        auto it = at(f).find(std::string(key));
        if (it == at(f).end()) return Found::absent;
        out = it->second;
        return Found::value;
    }
    // Always succeeds, inserting or overwriting the entry.
    bool set(RecordField f, std::string_view key, double value) override {
        at(f)[std::string(key)] = value;
        return true;
    }
    // std::map iterates in key order, so keys come out sorted, and the expected message below
    // lists them in that order.
    bool keys(RecordField f, std::vector<std::string>& out) override {
        out.clear();
        for (const auto& kv : at(f)) out.push_back(kv.first);
        return true;
    }
    // The field's integer value picks the map, so only fields numbered 0 to 3 stay within d.
    std::map<std::string, double>& at(RecordField f) { return d[static_cast<int>(f)]; }
};

TEST(Records, DoseTotalsOfCoupledRecords) {
    MapRecord r;
    r.at(RecordField::mc) = {{"dose-AP-neutron", 2.0}, {"dose-AP-coupled-photon", 1.0},
                             {"dose-ISO-neutron", 5.0}};  // ISO without photons: no total
    r.at(RecordField::mc_std_dev) = {{"dose-AP-neutron", 0.3}, {"dose-AP-coupled-photon", 0.4}};
    r.at(RecordField::pk) = {{"dose-AP-neutron", 4.0}};
    ASSERT_TRUE(synthesize_dose_totals(r).ok());
    // Copies the record after one run so the second run can be compared map by map.
    const MapRecord once = r;
    ASSERT_TRUE(synthesize_dose_totals(r).ok());  // idempotent
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.d[i], once.d[i]);

    // The total is neutron plus coupled photon, 2.0 + 1.0. Deviations add in quadrature:
    // sqrt(0.3^2 + 0.4^2) = 0.5.
    EXPECT_EQ(r.at(RecordField::mc).at("dose-AP-total"), 3.0);
    EXPECT_DOUBLE_EQ(r.at(RecordField::mc_std_dev).at("dose-AP-total"), 0.5);  // 0.3, 0.4 in quadrature
    // The point-kernel total and coupled-photon entries both take the neutron point-kernel value
    // 4.0. The build-up entries are the Monte Carlo values divided by it: 3.0 / 4.0 = 0.75 and 1.0
    // / 4.0 = 0.25.
    EXPECT_EQ(r.at(RecordField::pk).at("dose-AP-total"), 4.0);
    EXPECT_EQ(r.at(RecordField::pk).at("dose-AP-coupled-photon"), 4.0);
    EXPECT_EQ(r.at(RecordField::buildup).at("dose-AP-total"), 0.75);
    EXPECT_EQ(r.at(RecordField::buildup).at("dose-AP-coupled-photon"), 0.25);
    EXPECT_EQ(r.at(RecordField::mc).count("dose-ISO-total"), 0u);

    // Without a positive neutron point-kernel value there is no build-up factor.
    MapRecord z;
    z.at(RecordField::mc) = {{"dose-PA-neutron", 2.0}, {"dose-PA-coupled-photon", 1.0}};
    z.at(RecordField::pk) = {{"dose-PA-neutron", 0.0}};
    ASSERT_TRUE(synthesize_dose_totals(z).ok());
    // With no deviations recorded, the total's deviation is 0.
    EXPECT_EQ(z.at(RecordField::mc_std_dev).at("dose-PA-total"), 0.0);
    EXPECT_EQ(z.at(RecordField::buildup).count("dose-PA-total"), 0u);
}

TEST(Records, MissingBuildupEntryNamesTheKeysThereAre) {
    MapRecord r;
    r.at(RecordField::buildup) = {{"flux-photon", 1.5}, {"dose-AP-photon", 2.0}};
    auto b = buildup_entry(r, "flux-photon");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, 1.5);
    // The error names the missing key and lists the keys that are present, sorted and quoted.
    auto missing = buildup_entry(r, "flux-neutron");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "BuildupResult doesn't contain 'flux-neutron'. Available: [\"dose-AP-photon\", "
              "\"flux-photon\"]");
}

TEST(Records, FitWeightIsTheRelativeMonteCarloDeviation) {
    // The deviation is divided by the value: 0.2 / 4.0 = 0.05.
    EXPECT_EQ(fit_sigma(4.0, 0.2), 0.05);
    EXPECT_EQ(fit_sigma(4.0, 0.0), 1e-10);   // floor: a zero deviation keeps a finite weight
    EXPECT_EQ(fit_sigma(0.0, 0.2), 0.01);    // no point-kernel value to refer to
    // A negative value takes the same fallback as 0.
    EXPECT_EQ(fit_sigma(-1.0, 0.2), 0.01);
}

// Training points held in plain maps (keys come out sorted, as the rule wants).
class MapPoints final : public TrainingPoints {
public:
    std::vector<std::map<std::string, double>> points;
    // Records i as the current point, and value reads from that point whatever index it is given,
    // so axes must be called for a point before its values are read.
    bool axes(std::size_t i, std::vector<std::string>& sorted) override {
        sorted.clear();
        for (const auto& kv : points[i]) sorted.push_back(kv.first);
        last_ = i;
        return true;
    }
    bool value(std::size_t, std::size_t k, double& out) override {
        // std::next walks k entries from the start, so k is the axis position in sorted key order.
        out = std::next(points[last_].begin(), static_cast<std::ptrdiff_t>(k))->second;
        return true;
    }

private:
    std::size_t last_ = 0;
};

TEST(Records, FitInputRules) {
    MapRecord r1, r2;
    r1.at(RecordField::buildup) = {{"flux-photon", 1.5}, {"dose-AP-photon", 0.0}};
    r2.at(RecordField::buildup) = {{"flux-photon", 2.5}, {"dose-AP-photon", 3.0}};
    RecordDicts* both[] = {&r1, &r2};
    // Builds a fresh MapPoints per call and passes its size as the point count, so count and
    // points always agree here.
    auto fit_with = [&](std::vector<std::map<std::string, double>> points,
                        std::span<RecordDicts* const> records) {
        MapPoints p;
        p.points = std::move(points);
        return fit_records(p, p.points.size(), records);
    };
    // A quantity with a zero build-up factor anywhere is left out; one left is the default.
    auto fit = fit_with({{{"t", 1.0}}, {{"t", 2.0}}}, both);
    ASSERT_TRUE(fit.ok()) << fit.error().message();
    EXPECT_EQ(fit->quantities, std::vector<std::string>{"flux-photon"});
    EXPECT_EQ(fit->default_quantity, "flux-photon");
    EXPECT_EQ(fit->n_points, 2u);

    // The cases cover, in order, a count mismatch, too few points, a reserved axis name and axes
    // that differ between points. Messages list the axes in sorted order.
    const struct {
        std::vector<std::map<std::string, double>> points;
        std::size_t n_records;
        const char* message;
    } refused[] = {
        {{{{"t", 1.0}}, {{"t", 2.0}}, {{"t", 3.0}}}, 2,
         "points (3) and results (2) must have same length"},
        {{{{"t", 1.0}}}, 1, "Need at least 2 data points for interpolation"},
        {{{{"t", 1.0}, {"warn", 0.0}}, {{"t", 2.0}, {"warn", 0.0}}}, 2,
         "Axis names \"quantity\" and \"warn\" are reserved for the arguments of interpolate(); "
         "got [\"t\", \"warn\"]"},
        {{{{"t", 1.0}}, {{"x", 2.0}}}, 2,
         "All points must have the same axes. Expected [\"t\"], got [\"x\"]"},
    };
    for (const auto& c : refused) {
        // Each case keeps only the first n_records records, so the first case pairs three points
        // with two records.
        auto bad = fit_with(c.points, std::span<RecordDicts* const>(both, c.n_records));
        ASSERT_FALSE(bad.ok()) << c.message;
        EXPECT_EQ(bad.error().message(), c.message);
    }
}

}  // namespace
}  // namespace corvex
