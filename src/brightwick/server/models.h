// The model files the service offers: the active one and every GGUF file in the models folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::server {

class App;

struct OfferedModel {
    std::string id;  // the file name without ".gguf"
    std::filesystem::path path;
};

// The active model first (when there is a model manager), then the other files of the models
// folder by name.
std::vector<OfferedModel> offered_models(const App& app);

// The file of the offered model with this id (or file name).
std::optional<std::filesystem::path> find_offered_model(const App& app, const std::string& id);

// Makes the offered model with this id the active one (waiting for the generation lock) and returns
// its file; std::nullopt, changing nothing, when no offered model has that id.
std::optional<std::filesystem::path> use_model_named(const App& app, const std::string& id);

}  // namespace brightwick::server
