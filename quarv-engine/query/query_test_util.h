#pragma once
// Shared pieces of the query tests: a render session over a real DuckDB
// instance, reading a byte stream to its end, and the npm apache-arrow
// reader run by node as the independent reader of our Arrow IPC streams.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quarv-engine/query/runner.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"

namespace lumetra::query::testing {

inline std::string UniqueKey(const std::string& hint) {
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  return "query-" + hint + ":" + name + ":" + std::to_string(++n) + ":" + std::to_string(::getpid());
}

// A session over a real database, working in schema vek_memory.<id> like a
// rendered session; Close closes the database.
class TestSession final : public render::Session {
 public:
  static std::shared_ptr<TestSession> Open(const std::string& id, const std::string& key = "") {
    render::DuckDBFactory f;
    auto db = f.Connect(key.empty() ? UniqueKey(id) : key);
    EXPECT_TRUE(db.ok()) << errors::TextOf(db.error());
    if (!db.ok()) return nullptr;
    auto ctx = Context::Background();
    std::string schema = std::string(render::kCompressedCatalog) + "." + id;
    EXPECT_EQ((*db)->Conn()->Exec(ctx, "CREATE SCHEMA IF NOT EXISTS " + schema), nullptr);
    EXPECT_EQ((*db)->Conn()->Exec(ctx, "USE " + schema), nullptr);
    return std::make_shared<TestSession>(id, *db);
  }
  TestSession(std::string id, std::shared_ptr<render::Database> db) : id_(std::move(id)), db_(std::move(db)) {}
  void Close() override {
    ++closes;
    if (db_) db_->Close();
  }
  const render::ContentMap& Content() const override { return content_; }
  std::shared_ptr<render::Database> Database() const override { return db_; }
  std::string DatabaseKey() const override { return "key"; }
  std::string ID() const override { return id_; }
  render::Manifest& Manifest() override { return manifest_; }
  std::shared_ptr<render::Hub> Reference() const override { return nullptr; }
  std::shared_ptr<render::SessionRenderFS> Rerender() const override { return nullptr; }
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return nullptr; }
  std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return nullptr; }

  // Runs `sql` on the session's own connection.
  void Exec(const std::string& sql) { ASSERT_EQ(db_->Conn()->Exec(Context::Background(), sql), nullptr) << sql; }

  std::atomic<int> closes{0};

 private:
  std::string id_;
  std::shared_ptr<render::Database> db_;
  render::ContentMap content_;
  render::Manifest manifest_;
};

// `s` percent-encoded for a URL query value.
inline std::string Encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reads `s` to its end; the error of a failing read.
inline Result<std::string> ReadAll(ByteStream& s, size_t buf_size = 65536) {
  std::string out;
  std::string buf(buf_size, '\0');
  while (true) {
    auto n = s.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

inline std::filesystem::path TempDir() {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("lum-query-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  std::filesystem::create_directories(dir);
  return dir;
}

// The node script: reads an IPC stream file with tableFromIPC and prints
// {"rows": n, "fields": [{"name","type"}], "values": [...rows...]} or, in
// "sum" mode, the row count and the sum of the first column.
inline const char* kNodeReader = R"JS(
const { tableFromIPC } = require('apache-arrow');
const fs = require('fs');
function norm(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (ArrayBuffer.isView(v)) return Array.from(v, (x) => norm(x));
  if (typeof v === 'object') {
    if (!Array.isArray(v) && typeof v.toJSON === 'function') v = v.toJSON();
    if (Array.isArray(v)) return v.map(norm);
    if (v instanceof Map) { const o = {}; for (const [k, x] of v) o[String(k)] = norm(x); return o; }
    const o = {};
    for (const k of Object.keys(v)) o[k] = norm(v[k]);
    return o;
  }
  return v;
}
try {
  const t = tableFromIPC(fs.readFileSync(process.argv[2]));
  const out = { rows: t.numRows, fields: t.schema.fields.map((f) => ({ name: f.name, type: String(f.type) })) };
  if (process.argv[3] === 'sum') {
    let sum = 0n;
    const col = t.getChildAt(0);
    for (const x of col) sum += BigInt(x);
    out.sum = sum.toString();
  } else {
    out.values = [];
    for (const r of t) out.values.push(norm(r.toJSON()));
    // The reader's value view of MONTH_DAY_NANO intervals shows months
    // only; give their raw 32-bit words (months, days, nanoseconds) too.
    out.raw = {};
    t.schema.fields.forEach((f, i) => {
      if (String(f.type).startsWith('Interval')) {
        out.raw[f.name] = t.getChildAt(i).data.map((d) => Array.from(d.values));
      }
    });
  }
  process.stdout.write(JSON.stringify(out));
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.message || e) }));
}
)JS";

// Runs the apache-arrow reader over `bytes`; the parsed JSON it printed.
inline nlohmann::json ReadWithArrowJS(const std::string& bytes, const std::string& mode = "") {
  auto dir = TempDir();
  auto data = dir / "stream.arrow";
  auto script = dir / "read.js";
  { std::ofstream(data, std::ios::binary) << bytes; }
  { std::ofstream(script) << kNodeReader; }
  std::string cmd = std::string("NODE_PATH='") + LUM_NODE_MODULES + "' '" + LUM_NODE + "' '" + script.string() +
                    "' '" + data.string() + "' " + mode + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  try {
    return nlohmann::json::parse(out);
  } catch (...) {
    return nlohmann::json{{"error", "node printed: " + out}};
  }
}

}  // namespace lumetra::query::testing
