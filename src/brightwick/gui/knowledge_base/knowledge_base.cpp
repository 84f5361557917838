#include "brightwick/gui/knowledge_base/knowledge_base.h"

#include "brightwick/core/log.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/service_client/protocol.h"
#include "brightwick/rag/index.h"
#include "brightwick/utils/paths.h"

#include <thread>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

auto logger() {
    static auto l = log::get_logger("brightwick.gui.documents");
    return l;
}

constexpr auto kIngestLimit = 60s;
constexpr auto kStatusLimit = 5s;

}  // namespace

KnowledgeBase::KnowledgeBase(const std::string& base_url, std::shared_ptr<UiDispatcher> ui, QObject* parent)
    : QObject(parent), _base_url(base_url), _ui(std::move(ui)) {
    _rag_status_var = new TextVar(QStringLiteral("No documents ingested yet."), this);
}

void KnowledgeBase::ingest(const std::string& path) {
    std::thread(&KnowledgeBase::_rag_ingest_threaded, path, _base_url, _ui, this).detach();
}

void KnowledgeBase::_rag_ingest_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                         KnowledgeBase* self) {
    try {
        const auto answer = upload(path, base_url, "/api/rag/ingest", kIngestLimit);
        ui->post([self, line = QStringLiteral("Done: %1\n").arg(QString::fromStdString(python_repr(answer)))] {
            self->log(line);
        });
        ui->post([self] { self->_rag_refresh_stats(); });
    } catch (const std::exception& e) {
        logger()->error("Ingestion of {} failed: {}", path, e.what());
        ui->post([self, line = QStringLiteral("Error: %1\n").arg(QString::fromUtf8(e.what()))] { self->log(line); });
    }
}

void KnowledgeBase::_rag_refresh_stats() {
    // On a worker so the window never waits; a failure leaves the status line as it is.
    std::thread([ui = _ui, base_url = _base_url, self = this] {
        const http::Response r = http::get(base_url, "/api/status", kStatusLimit);
        if (!r.answered()) return;
        const std::optional<std::string> line = stats_line(r.body);
        if (!line) return;
        ui->post([self, line = QString::fromStdString(*line)] { self->_rag_status_var->set(line); });
    }).detach();
}

std::optional<std::string> KnowledgeBase::clear() {
    try {
        // A second index beside the service's own; the database's locking orders the two.
        rag::RAGIndex index(paths::get_rag_dir());
        index.clear();
    } catch (const std::exception& e) {
        logger()->error("Clearing the knowledge base failed: {}", e.what());
        return std::string(e.what());
    }
    _rag_status_var->set(QStringLiteral("Index cleared."));
    log(QStringLiteral("Index cleared.\n"));
    return std::nullopt;
}

}  // namespace brightwick::gui
