// The model files the service offers: the list behind GET /v1/models, and the choice among them
// (POST /api/model/select, and the `model` of a chat completion).
#include "brightwick/server/models.h"

#include "brightwick/core/errors.h"
#include "brightwick/llm/model_file.h"
#include "brightwick/server/routes.h"
#include "brightwick/models/models.h"
#include "brightwick/server/errors.h"
#include "brightwick/utils/paths.h"

#include <nlohmann/json.hpp>

namespace brightwick::server {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string id_of(const fs::path& file) { return paths::utf8_path(file.stem()); }

std::optional<fs::path> active_model(const App& app) {
    if (!app.manager()) return std::nullopt;  // the model was missing at start
    return app.manager()->model_path();
}

const BodySchema& model_select_schema() {
    static const BodySchema schema{
        "ModelSelectRequest",
        {
            {"model", FieldType::String, true, nullptr, "The id of a model file, as GET /v1/models lists it"},
        }};
    return schema;
}

}  // namespace

std::vector<OfferedModel> offered_models(const App& app) {
    std::vector<OfferedModel> offered;
    const std::optional<fs::path> active = active_model(app);
    if (active) offered.push_back({id_of(*active), *active});
    for (const fs::path& file : models::list_model_files(app.data_dir())) {
        std::error_code ec;
        if (active && fs::equivalent(file, *active, ec)) continue;
        offered.push_back({id_of(file), file});
    }
    return offered;
}

std::optional<fs::path> find_offered_model(const App& app, const std::string& id) {
    if (id.empty()) return std::nullopt;
    for (const OfferedModel& model : offered_models(app))
        if (model.id == id || paths::utf8_path(model.path.filename()) == id) return model.path;
    return std::nullopt;
}

std::optional<fs::path> use_model_named(const App& app, const std::string& id) {
    std::optional<fs::path> path = find_offered_model(app, id);
    if (!path || !app.manager()) return path;
    // A file the engine cannot take is refused before it becomes the model in use.
    if (*path != app.manager()->model_path()) {
        try {
            llm::inspect_model_file(*path);
        } catch (const llm::InvalidModelError& e) {
            throw HttpError(422, e.what());
        }
    }
    app.manager()->select_model(*path);
    return path;
}

Route model_select_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/model/select";
    // Replies asked for earlier finish with their model; the next reply loads the new one. The choice
    // lasts until the service stops (at start MODEL_FILE, or the window's stored choice, decides).
    r.summary = "Choose the model file replies use (an id of GET /v1/models)";
    r.tag = "generation";
    r.body = &model_select_schema();
    r.response_schema = {{"type", "object"},
                         {"properties", {{"model", {{"type", "string"}}}, {"model_path", {{"type", "string"}}}}}};
    r.refusals = {{404, "No model file has this id"}, {422, "The model file is damaged or one the engine cannot take"},
                  {503, "Model file missing."}};
    r.handler = [&app](Context& ctx) {
        require_model(app.manager() != nullptr);
        const std::string id = ctx.body["model"].get<std::string>();
        const std::optional<fs::path> path = use_model_named(app, id);
        if (!path) throw HttpError(404, "Model not found: " + id);
        send_json(ctx.response, json{{"model", id_of(*path)}, {"model_path", path->string()}});
    };
    return r;
}

}  // namespace brightwick::server
