// Fee charging: one base-script charge of a typical 1 KB chat completion and of a 100-event
// stream (each event a script run folded into the running total), against the plain JSON
// parse of the same answer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "movra_hub_core/entity/platform/fee_converter.hpp"
#include "movra_hub_core/entity/platform/model.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/server/routes/gate/output.hpp"

namespace {

using movra_hub_core::entity::platform::FeeConverter;
using movra_hub_core::entity::platform::Model;
using movra_hub_core::server::routes::gate::FeeFormat;
using movra_hub_core::server::routes::gate::FeeOutput;
using movra_hub_core::server::routes::gate::run_fee_script;

// The provider record goes into every script run as JSON text. It is fixed, so the runs differ
// only in the answer they are given.
const char* kProvider =
    R"({"id":3,"developer_id":null,"name":"Example","name_zh":null,"region":null,)"
    R"("description":null,"logo_url":null,"homepage_url":null,"doc_url":null,"format":"openai",)"
    R"("base_url":"https://api.example.com","ws_url":null,"headers":null,"extra_fields":null,)"
    R"("abilities":null,"is_unified_billing":0,"updated_at":null})";

// The fields a charge needs are set by hand. Each price literal has to be a valid decimal, because
// the parse result is dereferenced without a check.
Model model() {
  Model m;
  m.id = 7;
  m.code = "gpt-4.1";
  m.input_price = *movra_hub_core::Decimal::parse("0.000002");
  m.output_price = *movra_hub_core::Decimal::parse("0.000008");
  m.cache_price = *movra_hub_core::Decimal::parse("0.0000005");
  return m;
}

// A chat completion of about 1 KB.
std::string chat_completion() {
  // The usage counts agree with each other: 119 prompt + 96 completion = 215 total, with 64 of the
  // 119 prompt tokens cached. The usage object has to stay, or BM_BaseScriptChatCompletion reports
  // "no usage".
  return R"({"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion",)"
         R"("created":1741569952,"model":"gpt-4.1-2025-04-14","choices":[{"index":0,"message":)"
         R"({"role":"assistant","content":"Here is a short answer to your question. The )"
         R"(capital of France is Paris, which has been the country's capital since the late )"
         R"(tenth century. Paris is known for the Eiffel Tower, the Louvre museum, and its )"
         R"(cafes. It is also the largest city in France, with about two million people )"
         R"(living within the city limits and over twelve million in the wider region. )"
         R"(Let me know if you would like to know more about its history, culture or )"
         R"(transport.","refusal":null,"annotations":[]},"logprobs":null,"finish_reason":)"
         R"("stop"}],"usage":{"prompt_tokens":119,"completion_tokens":96,"total_tokens":215,)"
         R"("prompt_tokens_details":{"cached_tokens":64,"audio_tokens":0},)"
         R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,)"
         R"("accepted_prediction_tokens":0,"rejected_prediction_tokens":0}},)"
         R"("service_tier":"default","system_fingerprint":"fp_ee1d74bde0"})";
}

// The data lines of a 100-event chat stream: 98 content deltas, the usage chunk, [DONE].
std::vector<std::string> stream_events() {
  // The entries carry no trailing blank line, and each starts with the six characters "data: "
  // that BM_JsonParseStream100 cuts off.
  std::vector<std::string> events;
  for (int i = 0; i < 98; ++i) {
    // Content runs from " word0" to " word97". Usage is null here, so these events bring no token
    // counts to the total.
    events.push_back(
        R"(data: {"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion.chunk",)"
        R"("created":1741569952,"model":"gpt-4.1-2025-04-14","system_fingerprint":"fp_ee1d74bde0",)"
        R"("choices":[{"index":0,"delta":{"content":" word)" +
        std::to_string(i) + R"("},"logprobs":null,"finish_reason":null}],"usage":null})");
  }
  // The only event with counts: 119 + 98 = 217, one completion token for each content delta above.
  events.push_back(
      R"(data: {"id":"chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT","object":"chat.completion.chunk",)"
      R"("created":1741569952,"model":"gpt-4.1-2025-04-14","choices":[],"usage":)"
      R"({"prompt_tokens":119,"completion_tokens":98,"total_tokens":217,)"
      R"("prompt_tokens_details":{"cached_tokens":0}}})");
  // This payload is not valid JSON, so whatever parses the events has to tolerate a failure on the
  // last one.
  events.push_back("data: [DONE]");
  return events;
}

// Executor, model and body are prepared before the loop, so only the script run and the price
// calculation are timed.
void BM_BaseScriptChatCompletion(benchmark::State& state) {
  const auto executor = FeeConverter::get_executor(std::nullopt);
  const Model m = model();
  const std::string model_json = movra_hub_core::entity::platform::model::to_json(m);
  const std::string body = chat_completion();
  for (auto _ : state) {
    FeeOutput out = run_fee_script(executor, kProvider, model_json, body, FeeFormat::json,
                                   "/v1/chat/completions", std::nullopt);
    // SkipWithError marks the benchmark as failed but does not leave the iteration, so
    // calculate_token below still runs.
    if (!out.has_usage()) state.SkipWithError("no usage");
    // DoNotOptimize keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(out.calculate_token(&m));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BaseScriptChatCompletion);

// The baseline builds a full JSON tree from the same body. Both benchmarks count the same bytes
// per iteration, so their throughput compares directly.
void BM_JsonParseChatCompletion(benchmark::State& state) {
  const std::string body = chat_completion();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonParseChatCompletion);

void BM_BaseScriptStream100(benchmark::State& state) {
  const auto executor = FeeConverter::get_executor(std::nullopt);
  const Model m = model();
  const std::string model_json = movra_hub_core::entity::platform::model::to_json(m);
  const std::vector<std::string> events = stream_events();
  // The byte count includes the "data: " prefixes and the [DONE] line, here and in
  // BM_JsonParseStream100, which keeps the two rates comparable.
  std::size_t bytes = 0;
  for (const auto& e : events) bytes += e.size();
  for (auto _ : state) {
    // A fresh total for each iteration, so no usage carries over from the previous pass through
    // the stream.
    FeeOutput total;
    for (const std::string& e : events) {
      // The argument is evaluated before merge changes the total, so each run sees the sum of the
      // earlier events only. The events therefore have to be processed in order.
      total.merge(run_fee_script(executor, kProvider, model_json, e, FeeFormat::sse,
                                 "/v1/chat/completions", total.to_pre_usage_json()));
    }
    // Checked after the whole stream, since the counts arrive only in the 99th of the 100 events.
    if (!total.has_usage()) state.SkipWithError("no usage");
    benchmark::DoNotOptimize(total.calculate_token(&m));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BaseScriptStream100);

void BM_JsonParseStream100(benchmark::State& state) {
  const std::vector<std::string> events = stream_events();
  std::size_t bytes = 0;
  for (const auto& e : events) bytes += e.size();
  for (auto _ : state) {
    for (const std::string& e : events) {
      // A view drops the prefix without copying the event, so no string copy enters the timing.
      std::string_view data(e);
      data.remove_prefix(6);  // "data: "
      // The last argument turns exceptions off: "[DONE]" yields a discarded value instead of
      // ending the benchmark with a throw.
      benchmark::DoNotOptimize(nlohmann::json::parse(data, nullptr, false));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonParseStream100);

}  // namespace
BENCHMARK_MAIN();
