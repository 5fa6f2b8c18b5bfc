// Batch requests: several API reads in one round trip, later paths built from earlier answers.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.hpp"

namespace server {

namespace {

constexpr std::string_view placeholder_open = "{$steps";

// Placeholders of a path in order of appearance, each from "{$steps" to the next '}' inclusive.
std::vector<std::string> collect_placeholders(std::string_view path) {
    std::vector<std::string> found;
    std::size_t pos = 0;
    // In "/apps/{$steps/0/0/id}/lobbies" this finds "{$steps/0/0/id}". The scan resumes after the
    // '}', so placeholders never overlap, and an opening without a '}' ends it and stays in the
    // path as plain text.
    while ((pos = path.find(placeholder_open, pos)) != std::string_view::npos) {
        const auto close = path.find('}', pos);
        if (close == std::string_view::npos) {
            break;
        }
        found.emplace_back(path.substr(pos, close - pos + 1));
        pos = close + 1;
    }
    return found;
}

// What a value puts into a path: a string's characters, anything else its compact JSON; encoded,
// so the router's decoding gives back exactly this text and a '/' in an id stays in its segment.
std::string insert_text(const nlohmann::json& value) {
    return percent_encode(value.is_string() ? value.get_ref<const std::string&>() : dump_json(value));
}

// Replaces one occurrence only. A placeholder written twice is also collected twice, so each round
// of expand_batch_path fills the next one. Inserted text is percent-encoded and holds no '{', so
// it cannot form a new placeholder.
void replace_first(std::string& path, const std::string& placeholder, const std::string& text) {
    const auto pos = path.find(placeholder);
    if (pos != std::string::npos) {
        path.replace(pos, placeholder.size(), text);
    }
}

// Fills one placeholder in all paths built so far. Without a wildcard the number of paths stays
// the same; with one it is multiplied by the length of the array, so 2 paths and 3 elements give
// 6.
std::vector<std::string> apply_placeholder(const std::vector<std::string>& paths,
                                           const std::string& placeholder, const nlohmann::json& bodies) {
    // Cuts off "{$steps" and the final '}', leaving a JSON pointer into the array of earlier
    // bodies: "/0/0/id" is the id of the first element in the answer of step 0. A pointer that
    // does not resolve throws and fails the step.
    const std::string pointer =
        placeholder.substr(placeholder_open.size(), placeholder.size() - placeholder_open.size() - 1);
    const auto wildcard = pointer.find("/*");
    if (wildcard == std::string::npos) {
        const auto text = insert_text(bodies.at(nlohmann::json::json_pointer(pointer)));
        auto out = paths;
        for (auto& path : out) {
            replace_first(path, placeholder, text);
        }
        return out;
    }
    const auto& base = bodies.at(nlohmann::json::json_pointer(pointer.substr(0, wildcard)));
    if (!base.is_array()) {
        throw std::invalid_argument("Wildcard base must be an array");
    }
    const std::string rest = pointer.substr(wildcard + 2);
    std::vector<std::string> out;
    for (const auto& element : base) {
        const auto text =
            insert_text(rest.empty() ? element : element.at(nlohmann::json::json_pointer(rest)));
        for (const auto& path : paths) {
            auto expanded = path;
            replace_first(expanded, placeholder, text);
            out.push_back(std::move(expanded));
        }
        if (out.size() > HttpServer::max_batch_paths) {
            // The caller fails the step on the size; stop building it.
            break;
        }
    }
    return out;
}

}  // namespace

// Turns one path into the list of paths to call, one placeholder at a time, checking the limit
// after each so that several wildcards cannot multiply unchecked. A wildcard over an empty array
// gives an empty list, which is not an error.
std::vector<std::string> expand_batch_path(const std::string& path, const nlohmann::json& bodies) {
    std::vector<std::string> paths{path};
    for (const auto& placeholder : collect_placeholders(path)) {
        paths = apply_placeholder(paths, placeholder, bodies);
        if (paths.size() > HttpServer::max_batch_paths) {
            throw std::runtime_error("Batch fan-out limit exceeded (max 50)");
        }
    }
    return paths;
}

// Runs the steps in order and stops at the first that fails, returning the results so far with
// that error as the last entry. The position of a body in "bodies" therefore equals its step
// number, which is what the placeholders rely on.
nlohmann::json HttpServer::handle_batch(const nlohmann::json& request) {
    if (!request.is_object() || !request.contains("steps") || !request["steps"].is_array()) {
        throw std::invalid_argument("Batch request must contain a 'steps' array");
    }
    const auto& steps = request["steps"];
    if (steps.size() > max_batch_steps) {
        throw std::invalid_argument("Batch limit exceeded (max 25 steps)");
    }
    auto bodies = nlohmann::json::array();
    auto result = nlohmann::json::array();
    // Counted over the whole batch, not per step, so that many moderate answers also reach the
    // limit.
    std::size_t gathered_bytes = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        // Read and checked, not used: every step is a read of its path.
        std::string method = "GET";
        if (step.is_object() && step.contains("method")) {
            method = step.at("method").get<std::string>();
        }
        // Outside the try below: a step without a "path" string throws a JSON exception that ends
        // the whole batch, and handle_request answers it with a 400.
        const auto path = step.at("path").get<std::string>();
        try {
            const auto paths = expand_batch_path(path, bodies);
            auto call = [&](const std::string& one) {
                auto answer = handle_api(one);
                gathered_bytes += dump_json(answer).size();
                if (gathered_bytes > batch_result_limit_bytes) {
                    throw std::runtime_error("Batch result limit exceeded (max " +
                                             std::to_string(batch_result_limit_bytes) + " bytes)");
                }
                return answer;
            };
            nlohmann::json body;
            // A single path keeps its answer as it is. Otherwise the answers are joined into one
            // array, with array answers flattened into it: two listings of 3 and 4 rooms give 7
            // elements, and no paths give [].
            if (paths.size() == 1) {
                body = call(paths.front());
            } else {
                body = nlohmann::json::array();
                for (const auto& one : paths) {
                    auto answer = call(one);
                    if (answer.is_array()) {
                        for (auto& element : answer) {
                            body.push_back(std::move(element));
                        }
                    } else {
                        body.push_back(std::move(answer));
                    }
                }
            }
            // Copied before the next line moves the body into the result; later steps read this
            // copy.
            bodies.push_back(body);
            result.push_back({{"step", i}, {"status", 200}, {"body", std::move(body)}});
        } catch (const std::exception& e) {
            // Every failure inside a step has status 500 here, a missing room included; the
            // message tells them apart.
            result.push_back({{"step", i}, {"status", 500}, {"error", e.what()}});
            return result;
        }
    }
    return result;
}

}  // namespace server
