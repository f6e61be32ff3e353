// The built-in fee script: reads token counts from OpenAI- and Anthropic-style answers (plain
// JSON or one stream event per call), extra tool and cache-creation counts priced by the
// model's extra_price, and turns queued asynchronous jobs into a follow-up poll.
//
// The result text is built from upstream values, so nothing upstream may reach it unquoted:
// counts must be whole numbers (JSON integers, or strings of decimal digits, which some
// compatible upstreams send), keys and paths are JSON-escaped, and a task id is percent-encoded
// into one path segment; anything else charges nothing.
#include "movra_hub_core/entity/platform/fee_converter.hpp"

namespace movra_hub_core::entity::platform::fee_converter {

namespace {

// main returns () when there is nothing to charge. Format "raw" charges a fixed usage for any
// non-blank body. For "sse" the last line with usage wins, and a response id becomes a poll task
// only if no line had usage. Other bodies are tried for usage first, then for a queued job.
// {"usage":{"prompt_tokens":"12","completion_tokens":3}} gives input 12, output 3, cache 0 and, as
// total_tokens is absent, total 15. The C++ raw string passes backslashes through unchanged, so
// the escapes in it are the script's own; the text must not contain the closing delimiter.
constexpr std::string_view kBaseFeeScript = R"rhai(
fn main(provider_json, model_json, body, format, path) {
    let s = trim(body);
    if s == "" { return (); }
    if format == "raw" {
        return `{"usage":{"input":1,"output":0,"cache":0,"total":1}}`;
    }
    if format == "sse" {
        let usage = ();
        let id = "";
        for line in s.split("\n") {
            let u = extract_usage(line, model_json);
            if u != () { usage = u; }
            let rid = extract_response_id(line);
            if rid != "" { id = rid; }
        }
        if usage != () { return usage; }
        if id != "" && path != "" { return task_text(path, id); }
        return ();
    }
    let u = extract_usage(s, model_json);
    if u != () { return u; }
    try {
        let data = parse_json(s);
        if type_of(data) == "map" && data.contains("id") && data.contains("status") {
            let status = data["status"];
            if (status == "queued" || status == "in_progress" || status == "pending") && path != "" {
                return task_text(path, data["id"]);
            }
        }
    } catch {
        return ();
    }
    ()
}

fn extract_usage(line, model_json) {
    line = trim(line);
    if line == "" { return (); }
    if starts_with(line, "data:") { line = trim(sub_string(line, 5)); }
    if line == "" || line == "[DONE]" { return (); }
    try {
        let data = parse_json(line);
        if data == () { return (); }
        let usage = ();
        if data.contains("usage") && data["usage"] != () {
            usage = data["usage"];
        } else if data.contains("prompt_tokens") || data.contains("input_tokens") {
            usage = data;
        } else if data.contains("response") && data["response"] != () && data["response"].contains("usage") {
            usage = data["response"]["usage"];
        }
        if usage == () { return (); }
        let basic = extract_basic_usage(usage);
        for n in [basic.input, basic.output, basic.cache, basic.total] {
            if type_of(n) != "i64" || n < 0 { return (); }
        }
        let text = `{"usage":{"input":${basic.input},"output":${basic.output},"cache":${basic.cache},"total":${basic.total}}`;
        let extra = extract_extra_usage(data, usage, model_json);
        if extra == () { return text + "}"; }
        return text + `,"extra_token":${extra.token_json},"extra_fee":${extra.fee},"extra_cost":${extra.cost}}`;
    } catch {
        return ();
    }
}

fn extract_basic_usage(usage) {
    let input = count(if usage.contains("prompt_tokens") { usage["prompt_tokens"] }
        else if usage.contains("input_tokens") { usage["input_tokens"] }
        else { 0 });
    let output = count(if usage.contains("completion_tokens") { usage["completion_tokens"] }
        else if usage.contains("output_tokens") { usage["output_tokens"] }
        else { 0 });
    let cache = count(if usage.contains("cache_read_tokens") { usage["cache_read_tokens"] }
        else if usage.contains("prompt_cache_hit_tokens") { usage["prompt_cache_hit_tokens"] }
        else if usage.contains("cache_hit") { usage["cache_hit"] }
        else if usage.contains("input_tokens_details") { detail(usage["input_tokens_details"], "cached_tokens") }
        else if usage.contains("prompt_tokens_details") { detail(usage["prompt_tokens_details"], "cached_tokens") }
        else { 0 });
    let total = if usage.contains("total_tokens") { count(usage["total_tokens"]) } else { input + output };
    #{input: input, output: output, cache: cache, total: total}
}

// A count given as a string of decimal digits is that whole number (too large a number is a
// script error, which charges nothing); any other value stays as it is for the caller to judge.
fn count(v) {
    if type_of(v) != "string" || v == "" { return v; }
    for ch in v.chars() {
        if ch < '0' || ch > '9' { return v; }
    }
    parse_int(v)
}

fn extract_extra_usage(data, usage, model_json) {
    let items = #{};
    let tools = ();
    if usage.contains("x_tools") && usage["x_tools"] != () {
        tools = usage["x_tools"];
    } else if data.contains("x_tools") && data["x_tools"] != () {
        tools = data["x_tools"];
    }
    if tools != () {
        for k in tools.keys() {
            let v = tools[k];
            if type_of(v) == "map" {
                if v.contains("count") { v = v["count"]; }
                else if v.contains("total") { v = v["total"]; }
            }
            if type_of(v) == "string" { v = parse_float(v); }
            if v > 0 { items[k] = v; }
        }
    }
    let create = if usage.contains("cache_creation_input_tokens") { usage["cache_creation_input_tokens"] }
        else if usage.contains("cache_create") { usage["cache_create"] }
        else if usage.contains("input_tokens_details") { detail(usage["input_tokens_details"], "cache_creation_input_tokens") }
        else if usage.contains("prompt_tokens_details") { detail(usage["prompt_tokens_details"], "cache_creation_input_tokens") }
        else { 0 };
    if create > 0 { items["cache_create"] = create; }
    if items.len() == 0 { return (); }

    let model = parse_json(model_json);
    let prices = model_prices(model, "extra_price");
    let costs = model_prices(model, "extra_cost");
    let fee = 0.0;
    let cost = 0.0;
    let entries = [];
    for k in items.keys() {
        let c = items[k];
        if type_of(c) == "string" { c = parse_float(c); }
        if !(c > 0) { continue; }
        entries.push(json_text(k) + ":" + `${c}`);
        if prices != () {
            let p = price_of(prices, k);
            if p != () { fee += to_float(c) * to_float(p); }
        }
        if costs != () {
            let p = price_of(costs, k);
            if p != () { cost += to_float(c) * to_float(p); }
        }
    }
    if entries.len() == 0 { return (); }
    #{token_json: "{" + entries.join(",") + "}", fee: fee, cost: cost}
}

fn extract_response_id(line) {
    line = trim(line);
    if starts_with(line, "data:") { line = trim(sub_string(line, 5)); }
    if line == "" || line == "[DONE]" { return ""; }
    try {
        let data = parse_json(line);
        if data.contains("type") && data["type"] == "response.created" {
            return data["response"]["id"];
        }
        return "";
    } catch {
        return "";
    }
}

// A details object's count; 0 when it lacks it or is not an object.
fn detail(details, key) {
    if type_of(details) == "map" && details.contains(key) { details[key] } else { 0 }
}

fn model_prices(model, key) {
    if model == () || !model.contains(key) || model[key] == () { return (); }
    let p = model[key];
    if type_of(p) == "string" && p != "" { p = parse_json(p); }
    p
}

fn price_of(prices, key) {
    if prices.contains(key) { return prices[key]; }
    if key == "cache_create" && prices.contains("catech_create") { return prices["catech_create"]; }
    ()
}

fn task_text(path, id) {
    let id = `${id}`;
    // "." and ".." would name this folder or its parent, not a job.
    if id == "" || id == "." || id == ".." { return (); }
    `{"task":{"path":${json_text(path + "/" + path_segment(id))},"method":"get","interval":3,"expires":1800}}`
}

// The text as one path segment: unreserved characters (letters, digits, - . _ ~) as they are,
// every other character as the percent-encoded bytes of its UTF-8 form, so an id can neither
// leave its segment nor add a query, a user or a host.
fn path_segment(id) {
    let out = "";
    for ch in id.chars() {
        if (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')
            || ch == '-' || ch == '.' || ch == '_' || ch == '~' {
            out += ch;
            continue;
        }
        let c = ch.to_int();
        if c < 0x80 {
            out += pct(c);
        } else if c < 0x800 {
            out += pct(0xC0 + (c >> 6)) + pct(0x80 + (c & 0x3F));
        } else if c < 0x10000 {
            out += pct(0xE0 + (c >> 12)) + pct(0x80 + ((c >> 6) & 0x3F)) + pct(0x80 + (c & 0x3F));
        } else {
            out += pct(0xF0 + (c >> 18)) + pct(0x80 + ((c >> 12) & 0x3F))
                + pct(0x80 + ((c >> 6) & 0x3F)) + pct(0x80 + (c & 0x3F));
        }
    }
    out
}

fn pct(byte) {
    let h = byte.to_hex().to_upper();
    if h.len() < 2 { "%0" + h } else { "%" + h }
}

// The text as a quoted JSON string.
fn json_text(s) {
    let out = "\"";
    for ch in s.chars() {
        if ch == '"' { out += "\\\""; }
        else if ch == '\\' { out += "\\\\"; }
        else if ch.to_int() < 32 {
            let h = ch.to_int().to_hex();
            out += if h.len() < 2 { "\\u000" + h } else { "\\u00" + h };
        }
        else { out += ch; }
    }
    out + "\""
}
)rhai";

}  // namespace

// The view refers to a constant that lives as long as the program, so it may be kept. Two traces
// through the script: a plain body with id "a/é" and status "queued" under path "/v1/jobs" gives a
// task for "/v1/jobs/a%2F%C3%A9", to be fetched with "get". Usage with x_tools {"web":2} and a
// model whose extra_price is {"web":0.5} adds an extra fee of 2 × 0.5 = 1; a tool without a price
// is still listed in extra_token but adds no fee.
std::string_view base_fee_script() { return kBaseFeeScript; }

}  // namespace movra_hub_core::entity::platform::fee_converter
