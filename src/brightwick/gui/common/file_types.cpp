/*
 * Wraps the attachment module's extension list into a two-entry Qt dialog filter, with `;;`
 * between the entries.
 */
#include "brightwick/gui/common/file_types.h"

#include "brightwick/attachments/extract.h"

namespace brightwick::gui {

QString supported_files_filter() {
    return QStringLiteral("Supported (%1);;All (*.*)")
        .arg(QString::fromStdString(attachments::supported_extensions(std::nullopt, " ", "*")));
}

}  // namespace brightwick::gui
