#pragma once

#include "ui/file_dialog.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// A file picker for tests: each question takes the next queued answer (a path, or a cancel; an empty queue
// cancels) and is recorded with the filter it came with. Copies of dialogs() share this picker's script.
class ScriptedFileDialogs final {
public:
    struct Question {
        bool save = false;
        QString suggestedName; // only for a save
        QString filter;
    };

    void answer(const QString &path) { m_state->answers.append(path); }
    void cancel() { m_state->answers.append(std::nullopt); }

    const QList<Question> &questions() const { return m_state->questions; }
    QStringList filters() const
    {
        QStringList filters;
        for (const Question &question : m_state->questions)
            filters.append(question.filter);
        return filters;
    }
    qsizetype pending() const { return m_state->answers.size(); }

    FileDialogs dialogs() const
    {
        FileDialogs dialogs;
        dialogs.openFile = [state = m_state](QWidget *, const QString &filter) {
            return state->ask({false, QString(), filter});
        };
        dialogs.saveFile = [state = m_state](QWidget *, const QString &suggestedName, const QString &filter) {
            return state->ask({true, suggestedName, filter});
        };
        return dialogs;
    }

private:
    struct State {
        QList<std::optional<QString>> answers;
        QList<Question> questions;

        std::optional<QString> ask(Question question)
        {
            questions.append(std::move(question));
            return answers.isEmpty() ? std::nullopt : answers.takeFirst();
        }
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
