// The built-in fee script on the answer shapes upstreams really send.
#include "movra_hub_core/entity/platform/fee_converter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "movra_hub_core/server/routes/gate/output.hpp"

namespace {

namespace fc = movra_hub_core::entity::platform::fee_converter;
using movra_hub_core::server::routes::gate::FeeOutput;

// Stands for a unit result, which means the script found nothing to charge or follow up. It is no
// valid JSON, so it cannot be confused with an answer.
constexpr const char* kUnit = "()";

// main(provider_json, model_json, body, format, path) of the base script: its text, or "()".
std::string charge(const std::string& body, const char* format = "json",
                   const std::string& model_json = "null", const char* path = "/v1/x") {
  rhai::Scope scope;
  // The five arguments all travel as text, including the two JSON ones, and their number must
  // match the arity of main for the call to resolve. The provider is fixed to an empty object, as
  // these tests vary the model, body, format and path.
  auto r = fc::engine().call_fn(scope, fc::base_executor().ast, "main",
                                {rhai::Dynamic("{}"), rhai::Dynamic(model_json),
                                 rhai::Dynamic(body), rhai::Dynamic(format), rhai::Dynamic(path)});
  // An engine error and a value of the wrong type get their own prefixes, so neither can match an
  // expected result and both explain themselves in the failure output.
  if (!r) return "error: " + r.error().to_string();
  if (r->is_unit()) return kUnit;
  if (!r->is_string()) return "non-string: " + r->to_debug();
  return r->as_string();
}

// A full answer with many fields the script has to pass over. The cache count 3 comes from
// cached_tokens inside prompt_tokens_details, and input stays 19: cached tokens are reported
// beside the input and not subtracted from it.
const std::string kChatCompletion = R"({
  "id": "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT",
  "object": "chat.completion",
  "created": 1741569952,
  "model": "gpt-4.1-2025-04-14",
  "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello! How can I assist you today?",
               "refusal": null, "annotations": []}, "logprobs": null, "finish_reason": "stop"}],
  "usage": {"prompt_tokens": 19, "completion_tokens": 10, "total_tokens": 29,
            "prompt_tokens_details": {"cached_tokens": 3, "audio_tokens": 0},
            "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0,
                                          "accepted_prediction_tokens": 0, "rejected_prediction_tokens": 0}},
  "service_tier": "default"
})";

// Each case gives one answer body and the exact text expected back, so member order and number
// format count as well. A missing total is input plus output, as in 5 + 2 = 7. When a stream holds
// both a created and a completed response, the usage wins and no task is returned. A message_start
// event gives unit although it carries counts, while the message_delta event is charged, with its
// absent input as 0.
TEST(BaseFeeScript, AnswerShapes) {
  // Prices as a JSON object, one as text and one as a number. The key catech_create prices the
  // cache_create count: 2 tokens at 0.5 give an extra_fee of 1.0. For the x_tools case, web_search
  // costs 2 * 0.01 = 0.02, while file and web have no price here and are listed in extra_token
  // without adding to the fee.
  const std::string model_extra =
      R"({"id":1,"extra_price":{"catech_create":"0.5","web_search":0.01},"extra_cost":null})";
  // The same setting with the prices as JSON text inside a JSON string, which has to be parsed a
  // second time. Here the key is cache_create, so 4 tokens at 2 give 8.0, and one web call at
  // "0.5" gives 0.5.
  const std::string model_extra_text =
      R"({"id":1,"extra_price":"{\"cache_create\":2,\"web\":\"0.5\"}"})";
  // A tool count may be a number, digits in text, or an object with count or total: {"count":2}
  // gives 2 and {"total":"3"} gives 3.0. A zero count and an object with neither member, such as
  // {"n":5}, are left out of extra_token.
  struct Case {
    const char* name;
    std::string body;
    const char* format;
    std::string model;
    // The details object is picked by presence, not by content: an empty input_tokens_details
    // hides a prompt_tokens_details holding 9 cached tokens, so cache is 0. Details that are null
    // count as 0 too.
    std::string expected;
  } cases[] = {
      {"chat completion", kChatCompletion, "json", "null",
       R"({"usage":{"input":19,"output":10,"cache":3,"total":29}})"},
      {"final streamed chunk with usage",
       R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":8,"completion_tokens":2,"total_tokens":10}})",
       "sse", "null", R"({"usage":{"input":8,"output":2,"cache":0,"total":10}})"},
      {"streamed chunk with null usage",
       R"(data: {"id":"chatcmpl-1","choices":[{"delta":{"content":"Hi"}}],"usage":null})", "sse",
       "null", kUnit},
      {"done marker", "data: [DONE]", "sse", "null", kUnit},
      {"responses: created only",
       R"(data: {"type":"response.created","response":{"id":"resp_67c9fd","status":"in_progress","usage":null}})",
       "sse", "null",
       R"({"task":{"path":"/v1/x/resp_67c9fd","method":"get","interval":3,"expires":1800}})"},
      {"responses: created then completed",
       "event: response.created\n"
       R"(data: {"type":"response.created","response":{"id":"resp_1","usage":null}})"
       "\n\nevent: response.completed\n"
       R"(data: {"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":36,"input_tokens_details":{"cached_tokens":4},"output_tokens":87,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":123}}})",
       "sse", "null", R"({"usage":{"input":36,"output":87,"cache":4,"total":123}})"},
      {"anthropic message_start",
       R"(data: {"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":25,"output_tokens":1}}})",
       "sse", "null", kUnit},
      {"anthropic message_delta with cache counts",
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15,"cache_read_input_tokens":0,"cache_creation_input_tokens":2}})",
       "sse", model_extra,
       R"({"usage":{"input":0,"output":15,"cache":0,"total":15},"extra_token":{"cache_create":2},"extra_fee":1.0,"extra_cost":0.0})"},
      {"anthropic message json",
       R"({"id":"msg_1","type":"message","usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":2}})",
       "json", R"({"extra_price":{"catech_create":"0.5"}})",
       R"({"usage":{"input":3,"output":4,"cache":0,"total":7},"extra_token":{"cache_create":2},"extra_fee":1.0,"extra_cost":0.0})"},
      {"usage at top level, cache hit counts",
       R"({"prompt_tokens":5,"completion_tokens":1,"prompt_cache_hit_tokens":2,"total_tokens":6})",
       "json", "null", R"({"usage":{"input":5,"output":1,"cache":2,"total":6}})"},
      {"input details wins over prompt details",
       R"({"usage":{"input_tokens":5,"input_tokens_details":{},"prompt_tokens_details":{"cached_tokens":9}}})",
       "json", "null", R"({"usage":{"input":5,"output":0,"cache":0,"total":5}})"},
      {"null details count 0",
       R"({"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":null}})",
       "json", "null", R"({"usage":{"input":5,"output":2,"cache":0,"total":7}})"},
      {"cache creation in details, price text in the model",
       R"({"usage":{"prompt_tokens":1,"prompt_tokens_details":{"cached_tokens":1,"cache_creation_input_tokens":4}}})",
       "json", model_extra_text,
       R"({"usage":{"input":1,"output":0,"cache":1,"total":1},"extra_token":{"cache_create":4},"extra_fee":8.0,"extra_cost":0.0})"},
      {"x_tools counts",
       R"({"usage":{"input_tokens":1,"output_tokens":1,"x_tools":{"web_search":{"count":2},"code":"0","file":{"total":"3"},"img":{"n":5},"web":2.5}}})",
       "json", model_extra,
       R"({"usage":{"input":1,"output":1,"cache":0,"total":2},"extra_token":{"file":3.0,"web":2.5,"web_search":2},"extra_fee":0.02,"extra_cost":0.0})"},
      {"x_tools beside usage", R"({"usage":{"input_tokens":1},"x_tools":{"web":1}})", "json",
       model_extra_text,
       R"({"usage":{"input":1,"output":0,"cache":0,"total":1},"extra_token":{"web":1},"extra_fee":0.5,"extra_cost":0.0})"},
      {"queued job", R"({"id":"task_9","status":"queued"})", "json", "null",
       R"({"task":{"path":"/v1/x/task_9","method":"get","interval":3,"expires":1800}})"},
      {"pending job with a number id", R"({"id":42,"status":"pending"})", "json", "null",
       R"({"task":{"path":"/v1/x/42","method":"get","interval":3,"expires":1800}})"},
      {"finished job", R"({"id":"t","status":"succeeded"})", "json", "null", kUnit},
      {"raw", "anything", "raw", "null", R"({"usage":{"input":1,"output":0,"cache":0,"total":1}})"},
      {"blank raw", " \r\n", "raw", "null", kUnit},
      {"not json", "<html>oops</html>", "json", "null", kUnit},
      {"json without usage", R"({"object":"list","data":[]})", "json", "null", kUnit},
      {"usage that is a number", R"({"usage":5})", "json", "null", kUnit},
  };
  // The path is left at its default, /v1/x, which is why the expected task paths start with it and
  // end in the job's id; a number id such as 42 is written as text.
  for (const auto& c : cases) {
    const std::string got = charge(c.body, c.format, c.model);
    EXPECT_EQ(got, c.expected) << c.name;
    // Matching the expected text is not enough: what the script writes must also be accepted by
    // FeeOutput::parse. Unit is skipped because it is not JSON.
    if (c.expected != kUnit) {
      auto read = FeeOutput::parse(got);
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error());
    }
  }
  // No task without a path.
  EXPECT_EQ(charge(R"({"id":"r1","status":"queued"})", "json", "null", ""), kUnit);
  EXPECT_EQ(
      charge(R"(data: {"type":"response.created","response":{"id":"r1"}})", "sse", "null", ""),
      kUnit);
}

// The script writes its result as text, so strings from the body must not be able to add or change
// members. Counts are taken as non-negative integers or as text made of digits alone: "007" gives
// 7, while "+5", " 5", "5.0", an empty text and a value beyond 64 bits are refused. One refused
// count drops the whole result to unit instead of being read as 0.
TEST(BaseFeeScript, UpstreamValuesCannotShapeTheResult) {
  // Unlike the table above, this one varies the path and leaves the model out, since the request
  // path is itself copied into the task.
  struct Case {
    const char* name;
    std::string body;
    const char* format;
    const char* path;
    std::string expected;
  } cases[] = {
      {"count given as text that would add a token",
       R"({"usage":{"prompt_tokens":"1,\"token\":\"99999\"","completion_tokens":1}})", "json",
       "/v1", kUnit},
      {"count given as a text of digits",
       R"({"usage":{"prompt_tokens":"5","completion_tokens":"12"}})", "json", "/v1",
       R"({"usage":{"input":5,"output":12,"cache":0,"total":17}})"},
      {"every count given as text",
       R"({"usage":{"input_tokens":"10","output_tokens":"2","total_tokens":"12","cache_read_tokens":"007"}})",
       "json", "/v1", R"({"usage":{"input":10,"output":2,"cache":7,"total":12}})"},
      {"count given as text with a sign", R"({"usage":{"prompt_tokens":"+5"}})", "json", "/v1",
       kUnit},
      {"count given as text with a fraction", R"({"usage":{"prompt_tokens":"5.0"}})", "json", "/v1",
       kUnit},
      {"count given as text with white space", R"({"usage":{"prompt_tokens":" 5"}})", "json", "/v1",
       kUnit},
      {"count given as an empty text", R"({"usage":{"prompt_tokens":""}})", "json", "/v1", kUnit},
      {"count given as text beyond 64 bits",
       R"({"usage":{"prompt_tokens":"99999999999999999999"}})", "json", "/v1", kUnit},
      {"count given as float", R"({"usage":{"prompt_tokens":5.0}})", "json", "/v1", kUnit},
      {"negative count", R"({"usage":{"prompt_tokens":-5}})", "json", "/v1", kUnit},
      {"null count", R"({"usage":{"prompt_tokens":null}})", "json", "/v1", kUnit},
      {"id with a quote", R"({"id":"x\",\"method\":\"post","status":"queued"})", "json", "/v1",
       R"({"task":{"path":"/v1/x%22%2C%22method%22%3A%22post","method":"get","interval":3,"expires":1800}})"},
      // An id stays in one path segment, percent-encoded, and the job is still charged.
      {"id that would leave the segment", R"({"id":"../../admin","status":"queued"})", "json",
       "/v1",
       R"({"task":{"path":"/v1/..%2F..%2Fadmin","method":"get","interval":3,"expires":1800}})"},
      {"id of dots", R"({"id":"..","status":"queued"})", "json", "/v1", kUnit},
      {"id of one dot", R"({"id":".","status":"queued"})", "json", "/v1", kUnit},
      {"id of three dots", R"({"id":"...","status":"queued"})", "json", "/v1",
       R"({"task":{"path":"/v1/...","method":"get","interval":3,"expires":1800}})"},
      {"empty id", R"({"id":"","status":"queued"})", "json", "/v1", kUnit},
      {"id with a query", R"({"id":"a?b=1","status":"queued"})", "json", "/v1",
       R"({"task":{"path":"/v1/a%3Fb%3D1","method":"get","interval":3,"expires":1800}})"},
      {"id with an at sign", R"({"id":"a@evil.example","status":"queued"})", "json", "/v1",
       R"({"task":{"path":"/v1/a%40evil.example","method":"get","interval":3,"expires":1800}})"},
      {"id with a space, a percent sign and unreserved marks",
       R"({"id":"job 5%_~-.x","status":"queued"})", "json", "/v1",
       R"({"task":{"path":"/v1/job%205%25_~-.x","method":"get","interval":3,"expires":1800}})"},
      {"id with letters of two, three and four bytes", R"({"id":"é中😀","status":"queued"})", "json",
       "/v1",
       R"({"task":{"path":"/v1/%C3%A9%E4%B8%AD%F0%9F%98%80","method":"get","interval":3,"expires":1800}})"},
      {"id with a control character", R"({"id":"a\u0001\\b","status":"queued"})", "json", "/v1",
       R"({"task":{"path":"/v1/a%01%5Cb","method":"get","interval":3,"expires":1800}})"},
      {"response id with a slash", R"(data: {"type":"response.created","response":{"id":"a/b"}})",
       "sse", "/v1", R"({"task":{"path":"/v1/a%2Fb","method":"get","interval":3,"expires":1800}})"},
      {"response without id", R"(data: {"type":"response.created","response":{}})", "sse", "/v1",
       kUnit},
      {"quote in the request path", R"({"id":"r1","status":"queued"})", "json", "/v1/\"x\\y\n",
       R"({"task":{"path":"/v1/\"x\\y\u000a/r1","method":"get","interval":3,"expires":1800}})"},
      {"tool key with a quote", R"({"usage":{"input_tokens":1,"x_tools":{"a\",\"token\":\"9":1}}})",
       "json", "/v1",
       R"({"usage":{"input":1,"output":0,"cache":0,"total":1},"extra_token":{"a\",\"token\":\"9":1},"extra_fee":0.0,"extra_cost":0.0})"},
  };
  for (const auto& c : cases) {
    // A null model has no prices, so the tool key case keeps its count in extra_token but has an
    // extra_fee of 0.0.
    const std::string got = charge(c.body, c.format, "null", c.path);
    EXPECT_EQ(got, c.expected) << c.name;
    if (c.expected != kUnit) {
      auto read = FeeOutput::parse(got);
      // A fatal check, because the next line reads through the result and needs a value there.
      ASSERT_TRUE(read.has_value()) << c.name;
      // Several bodies carry the text of a token member inside a count or a tool key. If quoting
      // failed, the parser would see it as a real member and this field would be set.
      EXPECT_FALSE(read->token.has_value()) << c.name;
    }
  }
}

}  // namespace
