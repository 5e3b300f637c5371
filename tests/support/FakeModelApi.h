#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <boost/json/value.hpp>

#include <chrono>
#include <deque>
#include <vector>

class QTcpSocket;

// The model API the `claude` program talks to, played on 127.0.0.1 port 0 over plain
// HTTP: "POST /v1/messages" answered with Server-Sent Events (stream: true) or one JSON
// message, turn by turn as the test scripted them. A request with no turn left gets a
// short text answer, so that requests the program makes on its own (a title, a small
// model's side task) never stall it.
namespace tovan::test {

class FakeModelApi : public QObject {
    Q_OBJECT

public:
    struct Block {
        enum class Kind { text, thinking, toolUse };
        Kind kind = Kind::text;
        // Text and thinking: sent in these pieces, one delta each.
        std::vector<QString> pieces;
        // Tool use.
        QString toolId;
        QString toolName;
        boost::json::value toolInput;

        static Block text(std::vector<QString> pieces)
        {
            Block block;
            block.pieces = std::move(pieces);
            return block;
        }
        static Block thinking(std::vector<QString> pieces)
        {
            Block block = text(std::move(pieces));
            block.kind = Kind::thinking;
            return block;
        }
        static Block toolUse(QString id, QString name, boost::json::value input)
        {
            Block block;
            block.kind = Kind::toolUse;
            block.toolId = std::move(id);
            block.toolName = std::move(name);
            block.toolInput = std::move(input);
            return block;
        }
    };

    struct Turn {
        std::vector<Block> blocks;
        // Non-zero: the answer is this HTTP error, in the API's JSON error shape.
        int httpStatus = 0;
        QByteArray errorType;
        QString errorMessage;
        // The stream ends (the connection closes) after this many events; -1: never.
        int cutAfterEvents = -1;
        // Between two events; zero sends the whole answer at once.
        std::chrono::milliseconds interval { 0 };
        // Kept for every later request too (an error the program retries).
        bool sticky = false;

        static Turn answer(std::vector<Block> blocks)
        {
            Turn turn;
            turn.blocks = std::move(blocks);
            return turn;
        }
        static Turn error(int status, QByteArray type, QString message)
        {
            Turn turn;
            turn.httpStatus = status;
            turn.errorType = std::move(type);
            turn.errorMessage = std::move(message);
            turn.sticky = true;
            return turn;
        }
    };

    struct Request {
        QByteArray target;
        boost::json::value body;
        QString model() const;
        bool stream() const;
        // The text of every tool_result the request carries back to the model.
        QString toolResults() const;
    };

    explicit FakeModelApi(QObject* parent = nullptr);

    QString baseUrl() const;
    void queue(Turn turn);
    void clearTurns() { m_turns.clear(); }
    const std::vector<Request>& requests() const { return m_requests; }
    // Requests that took a scripted turn.
    int answeredTurns() const { return m_answeredTurns; }

Q_SIGNALS:
    void requestReceived();

private:
    struct Connection;

    void accept();
    void readRequests(Connection* connection);
    void answer(Connection* connection, Request request);
    void sendEvents(QTcpSocket* socket, std::vector<QByteArray> events, int cutAfter,
                    std::chrono::milliseconds interval);

    QTcpServer m_server;
    std::deque<Turn> m_turns;
    std::vector<Request> m_requests;
    int m_answeredTurns = 0;
    int m_messageCounter = 0;
};

} // namespace tovan::test
