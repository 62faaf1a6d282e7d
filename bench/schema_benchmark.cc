// Encoding of game records: the JSON form sent to the user interface, against
// the binary form stored in the database as the baseline of the same run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "apis/lumpc/m/lumpc.pb.h"
#include "reference.h"
#include "schema/codec.h"
#include "schema/composer.h"

namespace {

namespace m = apis::lumpc::m;

// Also the factor in the SetItemsProcessed calls, so Library must build exactly this many records.
constexpr int kRecords = 1000;

// A library of games as the game records subsystem sends it: PC, Android and
// mini-game parts always present, some installed, some composing.
std::vector<m::Game> Library() {
  // Values come from the index alone, so the benchmarks all work on identical records and the JSON
  // and binary times can be compared.
  std::vector<m::Game> games;
  games.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    m::Game game;
    game.set_app_id(100000 + static_cast<uint64_t>(i));
    m::PCGame* pc = game.mutable_pc_game();
    pc->set_package_id(5000 + static_cast<uint64_t>(i));
    pc->set_version("1.4." + std::to_string(i % 17));
    pc->set_name("Game number " + std::to_string(i));
    pc->set_install_disk("/");
    pc->set_install_folder_name(std::to_string(100000 + i));
    pc->set_meta_version("1.5.0");
    // Records 0, 3, 6 up to 999 are composing, 334 of the 1000.
    pc->set_status(i % 3 == 0 ? m::Game::COMPOSING : m::Game::READY_TO_PLAY);
    m::Composer* composer = pc->mutable_composer();
    // Comes before the block below, so that whatever it writes cannot replace the download figures
    // set there.
    lumora::schema::ZeroComposerStats(composer);
    if (i % 3 == 0) {
      composer->set_action(m::Composer::UPDATE);
      composer->set_status(m::Composer::DOING);
      composer->mutable_stats()->mutable_download()->set_processed(123456789);
      composer->mutable_stats()->mutable_download()->set_total(987654321);
      composer->mutable_stats()->set_network_recv_speed_bps(12500000);
    }
    // The launch entry is filled in completely before it is copied into the launch options; a
    // field set after the copy would be missing there.
    pc->mutable_launch()->set_entry("bin/game.exe");
    pc->mutable_launch()->add_args("--lang=en");
    pc->mutable_launch()->set_name("Play");
    *pc->add_launch_options() = pc->launch();
    pc->set_launch_options_loaded(true);
    m::AndroidGame* android = game.mutable_android_game();
    android->set_emulator_index(-1);
    lumora::schema::ZeroComposerStats(android->mutable_composer());
    // Calling the mutable accessor is enough to mark this part as present, though no field in it
    // is set.
    game.mutable_miniapp_game();
    if (i % 5 == 0) game.mutable_steam_game()->set_steam_app_id(570);
    games.push_back(std::move(game));
  }
  return games;
}

// The records are built ahead of the timed loop, so the time covers the encoding and the making
// and freeing of each output string.
void BM_BinaryEncode(benchmark::State& state) {
  const std::vector<m::Game> games = Library();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const m::Game& game : games) {
      std::string out = lumora::schema::EncodeBinary(game);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  // The sum already spans all iterations, so unlike the item count it is not multiplied by them.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BinaryEncode);

void BM_JsonEncode(benchmark::State& state) {
  const std::vector<m::Game> games = Library();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const m::Game& game : games) {
      lumora::Result<std::string> out = lumora::schema::EncodeJson(game);
      bytes += out->size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonEncode);

// The texts are encoded ahead of the loop. Each decode fills a new message, so making and freeing
// it is part of the time, just as in BM_BinaryDecode.
void BM_JsonDecode(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const m::Game& game : Library()) texts.push_back(*lumora::schema::EncodeJson(game));
  for (auto _ : state) {
    for (const std::string& text : texts) {
      m::Game game;
      lumora::Error err = lumora::schema::DecodeJson(text, &game);
      benchmark::DoNotOptimize(err);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_JsonDecode);

// Baseline of the decode: the same records read back from their binary form.
void BM_BinaryDecode(benchmark::State& state) {
  std::vector<std::string> blobs;
  for (const m::Game& game : Library()) blobs.push_back(lumora::schema::EncodeBinary(game));
  for (auto _ : state) {
    for (const std::string& blob : blobs) {
      m::Game game;
      benchmark::DoNotOptimize(game.ParseFromString(blob));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BinaryDecode);

}  // namespace

// Both sides of a pair handle 1000 records per iteration, so the ratio of their times is also the
// ratio per record. If binary encoding takes 0.5 ms, JSON encoding may take 5 ms; for decoding,
// 0.5 ms allows 22.5 ms.
int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_JsonEncode", "BM_BinaryEncode", 10}, {"BM_JsonDecode", "BM_BinaryDecode", 45}});
}
