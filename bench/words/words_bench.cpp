// How many bot-word requests one core answers, from the target string to the
// JSON body, and what loading the index costs. Figures only, no limits.
//
// Over HTTPS the same handler sits behind the word service's server; measure
// that end to end with a load client on loopback (for example quorvela-bot's
// load scenario against https://127.0.0.1:4013/v1/npat/main), keeping one
// server thread so the figure compares with the one printed here.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qv/protocol/text_units.h"
#include "qv/server/wordindex/word_service_handler.h"

namespace {

using namespace qv::wordindex;

std::shared_ptr<const WordIndex> RealIndex() {
  static std::shared_ptr<const WordIndex> index = [] {
    std::string error;
    auto loaded = WordIndex::LoadFile(QV_WORD_INDEX_FILE, &error);
    if (!loaded) {
      std::fprintf(stderr, "cannot load %s: %s\n", QV_WORD_INDEX_FILE, error.c_str());
      std::exit(1);
    }
    return std::make_shared<const WordIndex>(std::move(*loaded));
  }();
  return index;
}

// Every wheel letter of both languages, as the game sends them.
std::vector<std::string> Targets() {
  std::vector<std::string> targets;
  const char* rounds[] = {"A", "B", "C"};
  for (int l = 0; l < kLanguageCount; ++l) {
    auto language = static_cast<Language>(l);
    for (int letter = 0; letter < LetterCount(language); ++letter) {
      const std::string encoded = qv::PercentEncode(LetterText(language, letter));
      targets.push_back(std::string(WordServiceHandler::kPath) + "?word=" + encoded +
                        "&round=" + rounds[letter % 3] + "&language=" + std::to_string(l));
    }
  }
  return targets;
}

void BM_HandleBotWords(benchmark::State& state) {
  WordServiceHandler handler(RealIndex(), 42);
  auto targets = Targets();
  size_t i = 0;
  for (auto _ : state) {
    auto response = handler.Handle(targets[i++ % targets.size()]);
    benchmark::DoNotOptimize(response);
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandleBotWords);

void BM_HandleRefusedRequest(benchmark::State& state) {
  WordServiceHandler handler(RealIndex(), 42);
  for (auto _ : state) {
    auto response = handler.Handle("/v1/npat/main?word=%D8%A9&round=A&language=1");
    benchmark::DoNotOptimize(response);
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandleRefusedRequest);

void BM_LoadIndex(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    auto index = WordIndex::LoadFile(QV_WORD_INDEX_FILE, &error);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_LoadIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
