/*
 * Runs a small subset of PowerShell command text against the host state: tokenize cuts the text
 * into tokens carrying 1-based columns, Parser builds statements over immutable shared nodes, and
 * Interpreter evaluates them into Values, printing each pipeline result to standard output as it
 * goes. Only Get-ScheduledTask, Get-ScheduledTaskInfo and Start-Process are known commands;
 * anything else ends its statement with the not-recognized message. Error messages are gathered
 * during the run and written to standard error once it ends, as plain text or as CLIXML. A parse
 * error stops everything before any statement runs.
 */
#include "ps_script.h"

#include "program.h"
#include "windows_command_line.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QTimeZone>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace vexo::host {

namespace {

// ---- tokens -------------------------------------------------------------------------------

enum class TokenKind { Word, String, Variable, Parameter, LParen, RParen, LBrace, RBrace, ArrayOpen, Comma, Separator, Member, Method, Assign, End };

// One lexical unit. For String, text is the content without quotes; for Variable, the name without
// '$'; for Parameter, the name without '-'; for Member and Method, the name without the dot or the
// "()".
struct Token {
    TokenKind kind;
    QString text;
    int column; // 1-based, for messages
};

// Thrown by both tokenize and Parser; run turns it into a ParserError record at the given column,
// and no statement of the command runs.
struct ParseError {
    QString message;
    int column;
};

// PowerShell takes the typographic single quotes (U+2018 to U+201B) for the ASCII one.
bool isSingleQuote(QChar c)
{
    return c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B);
}

// Letters, digits and '_' form variable, member and parameter names, so "$p.ExitCode" ends the
// variable name at the dot.
bool isIdentifierChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Scans the text once, left to right, choosing the token from the current character and, for '.'
// and '-', also from the token before it and whether whitespace came between. Throws ParseError on
// the first character it cannot take; the list always ends with an End token.
QList<Token> tokenize(const QString &s)
{
    // Characters rejected when they start a token; wordEnd holds those that end a bare word, so
    // "a|b" gives the word "a" and then fails on '|'.
    static const QString unsupported = QStringLiteral("|&[]`<>\"");
    static const QString wordEnd = QStringLiteral("()',;=|&{}`<>\"");
    QList<Token> out;
    // True at the start and after blanks or line breaks, false right after any token: "$p.Id"
    // makes a member, while "$p .Id" makes a word ".Id".
    bool spaceBefore = true;
    auto push = [&](TokenKind kind, const QString &text, int column) {
        out.append({kind, text, column});
        spaceBefore = false;
    };
    const int n = int(s.size());
    int i = 0;
    while (i < n) {
        const QChar c = s.at(i);
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            ++i;
            spaceBefore = true;
        } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            // Each CR and each LF is its own separator, so CRLF yields two; block skips empty
            // separators, so blank lines add no statements.
            push(TokenKind::Separator, QStringLiteral("\n"), i + 1);
            ++i;
            spaceBefore = true;
        } else if (c == QLatin1Char('#')) {
            // Stops before the newline, so a comment still ends its statement through the
            // separator pushed next.
            while (i < n && s.at(i) != QLatin1Char('\n'))
                ++i;
        } else if (isSingleQuote(c)) {
            const int start = i++;
            QString text;
            // Any of the quote characters closes the string, and a doubled one stands for a
            // literal quote: 'it''s' gives it's. Without a closing quote the error points at the
            // opening one.
            for (;;) {
                if (i >= n)
                    throw ParseError{QStringLiteral("The string is missing the terminator: '."), start + 1};
                if (isSingleQuote(s.at(i))) {
                    if (i + 1 < n && isSingleQuote(s.at(i + 1))) {
                        text += s.at(i + 1); // two quotes stand for the second
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text += s.at(i++);
            }
            push(TokenKind::String, text, start + 1);
        } else if (c == QLatin1Char('$')) {
            // A variable is '$' plus identifier characters; "$" followed by a space, '(' or the
            // end of the text throws.
            const int start = i++;
            while (i < n && isIdentifierChar(s.at(i)))
                ++i;
            if (i == start + 1) {
                throw ParseError{QStringLiteral("Variable reference is not valid. '$' was not followed by a valid variable name character."),
                                 start + 1};
            }
            push(TokenKind::Variable, s.mid(start + 1, i - start - 1), start + 1);
        } else if (c == QLatin1Char('(')) {
            push(TokenKind::LParen, QStringLiteral("("), ++i);
        } else if (c == QLatin1Char(')')) {
            push(TokenKind::RParen, QStringLiteral(")"), ++i);
        } else if (c == QLatin1Char('{')) {
            push(TokenKind::LBrace, QStringLiteral("{"), ++i);
        } else if (c == QLatin1Char('}')) {
            push(TokenKind::RBrace, QStringLiteral("}"), ++i);
        } else if (c == QLatin1Char('@')) {
            if (i + 1 >= n || s.at(i + 1) != QLatin1Char('('))
                throw ParseError{QStringLiteral("Unrecognized token in source text."), i + 1};
            push(TokenKind::ArrayOpen, QStringLiteral("@("), i + 1);
            i += 2;
        } else if (c == QLatin1Char(',')) {
            push(TokenKind::Comma, QStringLiteral(","), ++i);
        } else if (c == QLatin1Char(';')) {
            push(TokenKind::Separator, QStringLiteral(";"), ++i);
        } else if (c == QLatin1Char('=')) {
            push(TokenKind::Assign, QStringLiteral("="), ++i);
        } else if (c == QLatin1Char('.') && !spaceBefore && !out.isEmpty()
                   && (out.last().kind == TokenKind::RParen || out.last().kind == TokenKind::Variable
                       || out.last().kind == TokenKind::Member || out.last().kind == TokenKind::Method)) {
            // A dot makes a member only when it touches, without whitespace, a ')', a variable, a
            // member or a method: "$t.LastRunTime.ToFileTimeUtc()" gives Variable, Member, Method.
            // After a quoted string the dot starts a word instead.
            const int start = i++;
            while (i < n && isIdentifierChar(s.at(i)))
                ++i;
            if (i == start + 1)
                throw ParseError{QStringLiteral("Missing property name after reference operator."), start + 1};
            const QString name = s.mid(start + 1, i - start - 1);
            // The method form needs "()" right after the name; "$x.Name (" with a space stays a
            // member followed by a separate '('.
            if (i < n && s.at(i) == QLatin1Char('(')) {
                // A method call; this host knows only calls without arguments.
                if (i + 1 >= n || s.at(i + 1) != QLatin1Char(')'))
                    throw ParseError{QStringLiteral("Method arguments are not supported by this host."), i + 1};
                i += 2;
                push(TokenKind::Method, name, start + 1);
            } else {
                push(TokenKind::Member, name, start + 1);
            }
        } else if (c == QLatin1Char('-') && i + 1 < n && s.at(i + 1).isLetter()
                   && (spaceBefore || out.last().kind == TokenKind::LParen || out.last().kind == TokenKind::LBrace)) {
            // Reached only for '-' followed by a letter after whitespace, '(' or '{': "-Wait" and
            // "(-not $x)" give parameters, "a-b" stays one word and "-5" a number word. out.last()
            // is reached only when spaceBefore is false, which happens only after a push, so the
            // list is not empty there.
            const int start = i++;
            while (i < n && isIdentifierChar(s.at(i)))
                ++i;
            // A colon right after the name, as in "-Wait:$true", throws rather than binding a
            // value.
            if (i < n && s.at(i) == QLatin1Char(':'))
                throw ParseError{QStringLiteral("The form -Name:value is not supported by this host."), start + 1};
            push(TokenKind::Parameter, s.mid(start + 1, i - start - 1), start + 1);
        } else if (unsupported.contains(c)) {
            throw ParseError{QStringLiteral("The '%1' token is not supported by this host.").arg(c), i + 1};
        } else {
            // A bare word runs to whitespace, a wordEnd character or a quote; '.', '\', ':' and
            // '$' do not end it, so "C:\Tools\app.exe" is one word.
            const int start = i;
            while (i < n && !s.at(i).isSpace() && !wordEnd.contains(s.at(i)) && !isSingleQuote(s.at(i)))
                ++i;
            push(TokenKind::Word, s.mid(start, i - start), start + 1);
        }
    }
    // The End column is one past the text, so an early end is reported after the last character.
    push(TokenKind::End, QString(), n + 1);
    return out;
}

// ---- syntax tree --------------------------------------------------------------------------

struct Node;
using NodePtr = std::shared_ptr<const Node>;

// For a "-Name" item value is null; bind pairs a non-switch parameter with the item after it.
struct CommandItem {
    QString parameter; // set for "-Name"; otherwise `value` is an argument
    NodePtr value;
};

// Nodes are built once by Parser and shared as const pointers, so a subtree is not changed after
// makeNode.
struct Node {
    enum class Kind { String, Number, Variable, Member, Method, Not, List, ArrayExpression, Group, Command };
    Node(Kind kind, QString text = {}, qint64 number = 0) : kind(kind), text(std::move(text)), number(number) {}

    Kind kind;
    QString text; // string value, variable, member or command name
    qint64 number;
    NodePtr base; // Member, Method, Not, ArrayExpression, Group
    QList<NodePtr> items; // List
    QList<CommandItem> arguments; // Command
};

struct Statement {
    enum class Kind { Exit, Assign, Pipeline, If };
    Kind kind;
    // Set only for Assign, holding the name as written; the interpreter lowercases it.
    QString variable;
    NodePtr expression; // may be null for a bare "exit"; the condition of "if"
    std::vector<Statement> body = {}; // "if": the statements in braces
};

NodePtr makeNode(Node node)
{
    return std::make_shared<const Node>(std::move(node));
}

// An optional '-' then digits only: "-5" and "007" match, "1.5", "+3" and "0x10" do not. Such
// words are Numbers in expressions but stay strings as command arguments.
bool isNumberWord(const QString &word)
{
    static const QRegularExpression number(QStringLiteral("^-?[0-9]+$"));
    return number.match(word).hasMatch();
}

// Recursive descent over the token list, with m_pos the index of the next token. The list always
// ends with End, which no rule consumes, so peek stays inside it.
class Parser {
public:
    explicit Parser(QList<Token> tokens) : m_tokens(std::move(tokens)) {}

    // block stops at End or at a '}', so a stray '}' at top level is reported as unexpected here.
    std::vector<Statement> script()
    {
        std::vector<Statement> statements = block();
        if (!at(TokenKind::End))
            throw unexpected();
        return statements;
    }

private:
    const Token &peek() const { return m_tokens.at(m_pos); }
    Token take() { return m_tokens.at(m_pos++); }
    bool at(TokenKind kind) const { return peek().kind == kind; }
    bool atStatementEnd() const
    {
        return at(TokenKind::Separator) || at(TokenKind::End) || at(TokenKind::RParen) || at(TokenKind::RBrace);
    }

    // Statements up to the end or a closing brace.
    std::vector<Statement> block()
    {
        std::vector<Statement> statements;
        while (!at(TokenKind::End) && !at(TokenKind::RBrace)) {
            if (at(TokenKind::Separator)) {
                take();
                continue;
            }
            statements.push_back(statement());
            if (!at(TokenKind::Separator) && !at(TokenKind::End) && !at(TokenKind::RBrace))
                throw unexpected();
        }
        return statements;
    }

    Statement ifStatement()
    {
        take();
        if (!at(TokenKind::LParen))
            throw ParseError{QStringLiteral("Missing '(' after 'if' in if statement."), peek().column};
        take();
        // The condition is a pipeline, so a command such as "Get-ScheduledTask x" can stand in the
        // parentheses.
        Statement statement{Statement::Kind::If, {}, pipeline()};
        expectClose();
        if (!at(TokenKind::LBrace))
            throw ParseError{QStringLiteral("Missing statement block after if ( condition )."), peek().column};
        take();
        statement.body = block();
        if (!at(TokenKind::RBrace))
            throw ParseError{QStringLiteral("Missing closing '}' in statement block or type definition."), peek().column};
        take();
        // An else or elseif right after the block throws instead of being read as a command named
        // else.
        if (at(TokenKind::Word) && (peek().text.compare(QLatin1String("else"), Qt::CaseInsensitive) == 0
                                    || peek().text.compare(QLatin1String("elseif"), Qt::CaseInsensitive) == 0))
            throw ParseError{QStringLiteral("The '%1' keyword is not supported by this host.").arg(peek().text), peek().column};
        return statement;
    }

    ParseError unexpected() const
    {
        if (at(TokenKind::End))
            return {QStringLiteral("Unexpected end of the command."), peek().column};
        return {QStringLiteral("Unexpected token '%1' in expression or statement.").arg(peek().text), peek().column};
    }

    Statement statement()
    {
        // Keywords are words compared case-insensitively, so "IF" and "Exit" work.
        if (at(TokenKind::Word) && peek().text.compare(QLatin1String("if"), Qt::CaseInsensitive) == 0)
            return ifStatement();
        if (at(TokenKind::Word) && peek().text.compare(QLatin1String("exit"), Qt::CaseInsensitive) == 0) {
            take();
            // A bare "exit" stores a null expression, which exitCode turns into 0.
            return {Statement::Kind::Exit, {}, atStatementEnd() ? nullptr : expression()};
        }
        // Variable followed by '=' is an assignment; the lookahead stays in range because a
        // Variable is never the last token.
        if (at(TokenKind::Variable) && m_tokens.at(m_pos + 1).kind == TokenKind::Assign) {
            const QString name = take().text;
            take();
            if (atStatementEnd())
                throw ParseError{QStringLiteral("You must provide a value expression following the '=' operator."), peek().column};
            return {Statement::Kind::Assign, name, pipeline()};
        }
        return {Statement::Kind::Pipeline, {}, pipeline()};
    }

    NodePtr pipeline()
    {
        // A word that is not a number starts a command, so "5" is an expression but "notepad"
        // parses as a call of a command of that name.
        if (at(TokenKind::Word) && !isNumberWord(peek().text))
            return command();
        return expression();
    }

    NodePtr command()
    {
        // The first word is the command name; items follow until the statement ends or a ')' or
        // '}' closes it.
        Node node{Node::Kind::Command, take().text};
        while (!atStatementEnd()) {
            if (at(TokenKind::Parameter)) {
                node.arguments.append({take().text, nullptr});
                continue;
            }
            NodePtr first = argument();
            // Comma-joined arguments become one List item: "-ArgumentList a,b" gives one List of
            // two strings.
            node.arguments.append({{}, at(TokenKind::Comma) ? list(first, &Parser::argument) : first});
        }
        return makeNode(std::move(node));
    }

    // One command argument: a bare word is a string there.
    NodePtr argument()
    {
        if (at(TokenKind::Word)) {
            const Token word = take();
            return makeNode({Node::Kind::String, word.text});
        }
        return postfix(primary());
    }

    NodePtr expression()
    {
        NodePtr first = postfix(primary());
        // A comma after the first item turns the expression into a List: "1,2" is one List of two
        // Numbers.
        return at(TokenKind::Comma) ? list(first, &Parser::expressionItem) : first;
    }

    NodePtr expressionItem() { return postfix(primary()); }

    // item is the rule for each element after a comma, argument() inside commands and
    // expressionItem() elsewhere; a comma followed by the statement end throws.
    NodePtr list(NodePtr first, NodePtr (Parser::*item)())
    {
        Node node{Node::Kind::List};
        node.items.append(std::move(first));
        while (at(TokenKind::Comma)) {
            take();
            if (atStatementEnd())
                throw ParseError{QStringLiteral("Missing expression after ','."), peek().column};
            node.items.append((this->*item)());
        }
        return makeNode(std::move(node));
    }

    NodePtr primary()
    {
        const Token token = peek();
        switch (token.kind) {
        case TokenKind::String:
            take();
            return makeNode({Node::Kind::String, token.text});
        case TokenKind::Word:
            if (!isNumberWord(token.text))
                throw unexpected();
            take();
            return makeNode({Node::Kind::Number, token.text, token.text.toLongLong()});
        case TokenKind::Variable:
            take();
            return makeNode({Node::Kind::Variable, token.text});
        case TokenKind::Parameter: {
            // -not is the only operator parameter; any other "-Name" outside a command throws.
            if (token.text.compare(QLatin1String("not"), Qt::CaseInsensitive) != 0)
                throw unexpected();
            take();
            if (atStatementEnd())
                throw ParseError{QStringLiteral("Missing expression after unary operator '-not'."), peek().column};
            Node node{Node::Kind::Not};
            // -not takes only the next primary with its members, so "-not $t.State" negates the
            // member value.
            node.base = postfix(primary());
            return makeNode(std::move(node));
        }
        case TokenKind::LParen: {
            take();
            if (at(TokenKind::RParen))
                throw ParseError{QStringLiteral("An expression was expected after '('."), peek().column};
            Node node{Node::Kind::Group};
            node.base = pipeline();
            expectClose();
            return makeNode(std::move(node));
        }
        case TokenKind::ArrayOpen: {
            take();
            Node node{Node::Kind::ArrayExpression};
            if (!at(TokenKind::RParen))
                node.base = pipeline();
            expectClose();
            return makeNode(std::move(node));
        }
        default:
            throw unexpected();
        }
    }

    void expectClose()
    {
        if (!at(TokenKind::RParen))
            throw ParseError{QStringLiteral("Missing closing ')' in expression."), peek().column};
        take();
    }

    // Wraps the node once for each member or method token that follows, left to right: "$t.A.B"
    // builds B over A over $t.
    NodePtr postfix(NodePtr node)
    {
        while (at(TokenKind::Member) || at(TokenKind::Method)) {
            Node member{at(TokenKind::Member) ? Node::Kind::Member : Node::Kind::Method, take().text};
            member.base = std::move(node);
            node = makeNode(std::move(member));
        }
        return node;
    }

    QList<Token> m_tokens;
    qsizetype m_pos = 0;
};

// ---- values -------------------------------------------------------------------------------

struct Value {
    // items is used by List, status by Task and TaskInfo, exitCode by Process; Switch marks a
    // bound switch parameter and prints as nothing.
    enum class Kind { Null, String, Number, Boolean, Switch, List, Task, TaskInfo, Process, DateTime };
    Value(Kind kind = Kind::Null, QString text = {}, qint64 number = 0) : kind(kind), text(std::move(text)), number(number) {}

    Kind kind;
    QString text;  // String; the task name of Task and TaskInfo
    qint64 number; // Number, Boolean; the process id of Process; the FILETIME of DateTime
    QList<Value> items;
    TaskStatus status;
    std::optional<qint64> exitCode;

    static Value string(const QString &text) { return {Kind::String, text}; }
    static Value integer(qint64 number) { return {Kind::Number, {}, number}; }
};

// A failure that ends the statement (PowerShell's terminating error).
struct StatementError {
    QString message;
};

// QString::arg fills every %1, so the command name appears both as prefix and inside the quotes.
const QString kNotRecognized = QStringLiteral(
    "%1 : The term '%1' is not recognized as the name of a cmdlet, function, script file, or operable program. Check the "
    "spelling of the name, or if a path was included, verify that the path is correct and try again.");

// position is the order in which positional arguments fill unbound parameters.
struct ParameterSpec {
    const char *name;
    bool isSwitch;
    int position; // -1: by name only
};

// Holds the variables and the error list for one run of one command text; statements share
// variables through m_variables.
class Interpreter {
public:
    explicit Interpreter(const HostState &state) : m_state(state) {}

    // Parses the whole text first, then runs the statements. A parse error gives 1; otherwise the
    // result is the code of an exit, or 1 when the last statement run wrote an error, and 0 if
    // not.
    int run(const QString &command)
    {
        std::vector<Statement> statements;
        try {
            statements = Parser(tokenize(command)).script();
        } catch (const ParseError &error) {
            m_errors.append(QStringLiteral("At line:1 char:%1\r\n+ %2\r\n%3\r\n    + CategoryInfo          : ParserError: (:) [], "
                                           "ParentContainsErrorRecordException\r\n")
                                .arg(error.column)
                                .arg(command, error.message));
            return 1;
        }
        bool lastFailed = false;
        if (const auto code = execute(statements, lastFailed))
            return *code;
        return lastFailed ? 1 : 0;
    }

    // What went to the error stream, in order.
    const QStringList &errors() const { return m_errors; }

private:
    // Runs the statements; gives the code of an "exit" among them.
    std::optional<int> execute(const std::vector<Statement> &statements, bool &lastFailed)
    {
        // lastFailed follows the last statement run, including statements nested in a taken if
        // body; an exit inside such a body returns through each nested call.
        for (const Statement &statement : statements) {
            m_failed = false;
            try {
                switch (statement.kind) {
                case Statement::Kind::Exit:
                    return exitCode(statement.expression ? evaluate(*statement.expression) : Value());
                case Statement::Kind::Assign:
                    // Names are stored lowercased, matching the lowercased lookup in evaluate, so
                    // $Task and $task are one variable.
                    m_variables.insert(statement.variable.toLower(), evaluate(*statement.expression));
                    break;
                case Statement::Kind::Pipeline:
                    // A pipeline prints its value; an assignment prints nothing.
                    print(evaluate(*statement.expression));
                    break;
                case Statement::Kind::If:
                    if (isTrue(evaluate(*statement.expression))) {
                        if (const auto code = execute(statement.body, lastFailed))
                            return code;
                        // continue skips the lastFailed update, so after a taken if the flag is
                        // that of the body's last statement, or stays unchanged for an empty body.
                        continue;
                    }
                    break;
                }
            } catch (const StatementError &error) {
                writeError(error.message);
            }
            lastFailed = m_failed;
        }
        return std::nullopt;
    }

    // Empty string, 0 and an empty list are false, and a one-item list takes its item's truth, so
    // @(0) is false while @(0,0) is true; tasks, processes, switches and dates are true.
    static bool isTrue(const Value &value)
    {
        switch (value.kind) {
        case Value::Kind::Null:
            return false;
        case Value::Kind::String:
            return !value.text.isEmpty();
        case Value::Kind::Number:
        case Value::Kind::Boolean:
            return value.number != 0;
        case Value::Kind::List:
            return value.items.size() > 1 || (value.items.size() == 1 && isTrue(value.items.first()));
        default:
            return true;
        }
    }

    // Records a non-terminating error: the statement keeps running and, in the last statement run,
    // makes run give 1.
    void writeError(const QString &message)
    {
        m_failed = true;
        m_errors.append(message + QStringLiteral("\r\n"));
    }

    // Null gives 0, a number its value, a string holding an integer after trimming its value (" 3
    // " gives 3); anything else records an error and gives 1.
    int exitCode(const Value &value)
    {
        switch (value.kind) {
        case Value::Kind::Null:
            return 0;
        case Value::Kind::Number:
            return int(value.number);
        case Value::Kind::String:
            if (isNumberWord(value.text.trimmed()))
                return int(value.text.trimmed().toLongLong());
            break;
        default:
            break;
        }
        writeError(QStringLiteral("Cannot convert the value to an exit code."));
        return 1;
    }

    // Writes a value in the text form shown for its kind; lists print item by item, null and
    // switches print nothing.
    void print(const Value &value)
    {
        switch (value.kind) {
        case Value::Kind::Null:
        case Value::Kind::Switch:
            return;
        case Value::Kind::String:
            writeOut(value.text + QStringLiteral("\r\n"));
            return;
        case Value::Kind::Number:
            writeOut(QString::number(value.number) + QStringLiteral("\r\n"));
            return;
        case Value::Kind::Boolean:
            writeOut(value.number ? QStringLiteral("True\r\n") : QStringLiteral("False\r\n"));
            return;
        case Value::Kind::DateTime:
            // The culture decides this text on Windows; the client never reads it.
            writeOut(QLocale::c().toString(dateTimeOf(value), QStringLiteral("dddd, MMMM d, yyyy h:mm:ss AP")) + QStringLiteral("\r\n"));
            return;
        case Value::Kind::List:
            for (const Value &item : value.items)
                print(item);
            return;
        case Value::Kind::Task:
            // The padded widths keep the task path and name under their column headers; the path
            // is always the root "\".
            writeOut(QStringLiteral("\r\nTaskPath                                       TaskName                          State\r\n"
                                    "--------                                       --------                          -----\r\n"
                                    "%1%2%3\r\n\r\n")
                         .arg(QStringLiteral("\\").leftJustified(47), value.text.leftJustified(34), taskStateWord(value.status.state)));
            return;
        case Value::Kind::TaskInfo:
            writeOut(QStringLiteral("\r\nLastTaskResult     : %1\r\nTaskName           : %2\r\nTaskPath           : \\\r\n\r\n")
                         .arg(value.status.lastResult)
                         .arg(value.text));
            return;
        case Value::Kind::Process:
            // ExitCode is blank unless the process was started with -Wait.
            writeOut(QStringLiteral("\r\nId       : %1\r\nExitCode : %2\r\n\r\n")
                         .arg(value.number)
                         .arg(value.exitCode ? QString::number(*value.exitCode) : QString()));
            return;
        }
    }

    // Evaluates a node depth-first; only Command nodes reach the host, through invoke.
    Value evaluate(const Node &node)
    {
        switch (node.kind) {
        case Node::Kind::String:
            return Value::string(node.text);
        case Node::Kind::Number:
            return Value::integer(node.number);
        case Node::Kind::Variable:
            return m_variables.value(node.text.toLower()); // $null and unknown names alike
        case Node::Kind::Member:
            return member(evaluate(*node.base), node.text);
        case Node::Kind::Method:
            return method(evaluate(*node.base), node.text);
        case Node::Kind::Not:
            // -not gives a Boolean: 1 when the operand is false, 0 when it is true.
            return Value{Value::Kind::Boolean, {}, isTrue(evaluate(*node.base)) ? 0 : 1};
        case Node::Kind::Group:
            return evaluate(*node.base);
        case Node::Kind::List: {
            Value list{Value::Kind::List};
            for (const NodePtr &item : node.items)
                list.items.append(evaluate(*item));
            return list;
        }
        // @(...) always gives a List: a list result is kept as is, null gives an empty list and
        // any other value becomes a one-item list, so @($null) has no items and @(5) has one.
        case Node::Kind::ArrayExpression: {
            Value list{Value::Kind::List};
            if (node.base) {
                Value inner = evaluate(*node.base);
                if (inner.kind == Value::Kind::List)
                    return inner;
                if (inner.kind != Value::Kind::Null)
                    list.items.append(inner);
            }
            return list;
        }
        case Node::Kind::Command:
            return invoke(node);
        }
        return {};
    }

    // Looks properties up by case-insensitive name on the kinds that have them; unknown properties
    // and other kinds give null.
    static Value member(const Value &base, const QString &name)
    {
        auto is = [&](const char *property) { return name.compare(QLatin1String(property), Qt::CaseInsensitive) == 0; };
        switch (base.kind) {
        case Value::Kind::List: {
            // Member access on a list gives the members of its items.
            Value list{Value::Kind::List};
            // Null results are dropped and a single result is unwrapped: @($p, 'x').ExitCode gives
            // just $p's code when $p ran with -Wait, since the string yields null.
            for (const Value &item : base.items) {
                const Value value = member(item, name);
                if (value.kind != Value::Kind::Null)
                    list.items.append(value);
            }
            return list.items.size() == 1 ? list.items.first() : list;
        }
        case Value::Kind::Task:
            if (is("State"))
                return Value::string(taskStateWord(base.status.state));
            if (is("TaskName"))
                return Value::string(base.text);
            if (is("TaskPath"))
                return Value::string(QStringLiteral("\\"));
            break;
        case Value::Kind::TaskInfo:
            if (is("LastTaskResult"))
                return Value::integer(base.status.lastResult);
            if (is("LastRunTime"))
                return Value{Value::Kind::DateTime, {}, base.status.lastRunTime};
            if (is("TaskName"))
                return Value::string(base.text);
            break;
        case Value::Kind::Process:
            if (is("ExitCode"))
                return base.exitCode ? Value::integer(*base.exitCode) : Value();
            if (is("Id"))
                return Value::integer(base.number);
            break;
        case Value::Kind::String:
            if (is("Length"))
                return Value::integer(base.text.size());
            break;
        default:
            break;
        }
        return {}; // PowerShell gives $null for a property that is not there
    }

    static QDateTime dateTimeOf(const Value &value)
    {
        // value.number counts 100-nanosecond ticks from the FILETIME epoch; subtracting this
        // offset moves the origin to the Unix epoch and dividing by 10000 gives milliseconds: a
        // value 10000000 above the offset is 1000 ms, one second after the Unix epoch in UTC.
        constexpr qint64 unixEpochAsFileTime = 116444736000000000;
        return QDateTime::fromMSecsSinceEpoch((value.number - unixEpochAsFileTime) / 10000, QTimeZone::utc());
    }

    static Value method(const Value &base, const QString &name)
    {
        // Calling a method on null is a terminating error; the only method known is ToFileTimeUtc
        // on a date, which gives back the stored FILETIME number.
        if (base.kind == Value::Kind::Null)
            throw StatementError{QStringLiteral("You cannot call a method on a null-valued expression.")};
        if (base.kind == Value::Kind::DateTime && name.compare(QLatin1String("ToFileTimeUtc"), Qt::CaseInsensitive) == 0)
            return Value::integer(base.number);
        throw StatementError{QStringLiteral("Method invocation failed because the value does not contain a method named '%1'.").arg(name)};
    }

    // Binds command items to the given parameters in two passes: named ones first, in order, then
    // the collected positional values fill the free parameters by rising position. For
    // "Start-Process -ArgumentList x app", x binds by name and app goes to position 0, FilePath.
    QHash<QString, Value> bind(const Node &command, std::initializer_list<ParameterSpec> specs)
    {
        QHash<QString, Value> bound;
        QList<Value> positional;
        const auto &items = command.arguments;
        for (qsizetype i = 0; i < items.size(); ++i) {
            const CommandItem &item = items.at(i);
            if (item.parameter.isEmpty()) {
                // Positional values are evaluated in the first pass, in their order, but bound
                // only after all named ones.
                positional.append(evaluate(*item.value));
                continue;
            }
            const ParameterSpec *spec = nullptr;
            // Names match whole and case-insensitively, so "-wait" works but "-Wa" does not.
            for (const ParameterSpec &candidate : specs) {
                if (item.parameter.compare(QLatin1String(candidate.name), Qt::CaseInsensitive) == 0)
                    spec = &candidate;
            }
            if (!spec) {
                throw StatementError{QStringLiteral("%1 : A parameter cannot be found that matches parameter name '%2'.")
                                         .arg(command.text, item.parameter)};
            }
            const QString name = QString::fromLatin1(spec->name);
            if (bound.contains(name)) {
                throw StatementError{QStringLiteral("%1 : Cannot bind parameter because parameter '%2' is specified more than once.")
                                         .arg(command.text, name)};
            }
            // A switch never consumes the next item; its presence alone is bound.
            if (spec->isSwitch) {
                bound.insert(name, Value{Value::Kind::Switch});
                continue;
            }
            // A value parameter needs a following item that is not itself a "-Name"; "-FilePath
            // -Wait" throws.
            if (i + 1 >= items.size() || !items.at(i + 1).parameter.isEmpty()) {
                throw StatementError{QStringLiteral("%1 : Missing an argument for parameter '%2'. Specify a parameter of type "
                                                    "'System.String' and try again.")
                                         .arg(command.text, name)};
            }
            // ++i consumes the value item so the loop does not read it again as positional.
            bound.insert(name, evaluate(*items.at(++i).value));
        }
        int position = 0;
        for (const Value &value : positional) {
            const ParameterSpec *target = nullptr;
            // Scans upward from the current position for a parameter that exists and is still
            // free; position ends past the chosen one. With "Start-Process app a b", app takes
            // FilePath, a takes ArgumentList, and b finds no position 2 and throws.
            for (; !target; ++position) {
                const auto found = std::find_if(specs.begin(), specs.end(), [&](const ParameterSpec &spec) {
                    return spec.position == position;
                });
                if (found == specs.end())
                    break;
                if (!bound.contains(QString::fromLatin1(found->name)))
                    target = found;
            }
            if (!target) {
                throw StatementError{QStringLiteral("%1 : A positional parameter cannot be found that accepts argument '%2'.")
                                         .arg(command.text, textOf(value))};
            }
            bound.insert(QString::fromLatin1(target->name), value);
        }
        return bound;
    }

    // Text of a value for messages and arguments: lists are joined with spaces recursively; Null,
    // Boolean and the host objects give empty text.
    static QString textOf(const Value &value)
    {
        switch (value.kind) {
        case Value::Kind::String:
            return value.text;
        case Value::Kind::Number:
            return QString::number(value.number);
        case Value::Kind::List: {
            QStringList parts;
            for (const Value &item : value.items)
                parts.append(textOf(item));
            return parts.join(QLatin1Char(' '));
        }
        default:
            return {};
        }
    }

    // Only a string or a number passes; a missing value, null or an array such as @('a') gives the
    // null-or-empty validation error.
    QString requiredText(const QHash<QString, Value> &bound, const Node &command, const char *parameter)
    {
        const Value value = bound.value(QString::fromLatin1(parameter));
        if (value.kind != Value::Kind::String && value.kind != Value::Kind::Number) {
            throw StatementError{QStringLiteral("%1 : Cannot validate argument on parameter '%2'. The argument is null or empty.")
                                     .arg(command.text, QLatin1String(parameter))};
        }
        return textOf(value);
    }

    // Dispatches on the lowercased command name. Both scheduled-task commands bind TaskName by
    // name or position 0 and differ only in the kind of value they return.
    Value invoke(const Node &command)
    {
        const QString name = command.text.toLower();
        if (name == QLatin1String("get-scheduledtask") || name == QLatin1String("get-scheduledtaskinfo")) {
            const auto bound = bind(command, {{"TaskName", false, 0}});
            const QString taskName = requiredText(bound, command, "TaskName");
            const auto task = m_state.task(taskName);
            // A missing task is a non-terminating error: the statement goes on with null, so "$t =
            // Get-ScheduledTask x" still assigns $null.
            if (!task) {
                writeError(QStringLiteral("%1 : No MSFT_ScheduledTask objects found with property 'TaskName' equal to '%2'.  "
                                          "Verify the value of the property and retry.")
                               .arg(command.text, taskName));
                return {};
            }
            Value value{name == QLatin1String("get-scheduledtask") ? Value::Kind::Task : Value::Kind::TaskInfo, task->name};
            value.status = m_state.taskStatus(task->name);
            return value;
        }
        if (name == QLatin1String("start-process"))
            return startProcess(command);
        throw StatementError{kNotRecognized.arg(command.text)};
    }

    // Resolves the program, runs it with its output appended to the log, and gives a Process value
    // only with -PassThru; failures to find or start the program are non-terminating errors that
    // give null.
    Value startProcess(const Node &command)
    {
        const auto bound = bind(command, {{"FilePath", false, 0},
                                          {"ArgumentList", false, 1},
                                          {"Verb", false, -1},
                                          {"WorkingDirectory", false, -1},
                                          {"Wait", true, -1},
                                          {"PassThru", true, -1},
                                          {"NoNewWindow", true, -1}});
        const QString filePath = requiredText(bound, command, "FilePath");
        bool elevate = false;
        // RunAs, which asks for elevation, and Open are the only accepted verbs,
        // case-insensitively; any other verb ends the statement.
        if (bound.contains(QStringLiteral("Verb"))) {
            const QString verb = textOf(bound.value(QStringLiteral("Verb")));
            elevate = verb.compare(QLatin1String("RunAs"), Qt::CaseInsensitive) == 0;
            if (!elevate && verb.compare(QLatin1String("Open"), Qt::CaseInsensitive) != 0) {
                throw StatementError{QStringLiteral("%1 : This command cannot be run due to the error: No application is associated "
                                                    "with the specified file for this operation.")
                                         .arg(command.text)};
            }
        }
        // Windows hands the elements to the program as one command line, joined by spaces
        // without quoting; the program splits it again by its own rules.
        const Value list = bound.value(QStringLiteral("ArgumentList"));
        // A bound but null or empty -ArgumentList ends the statement; leaving the parameter out
        // gives no arguments.
        if (bound.contains(QStringLiteral("ArgumentList"))
            && (list.kind == Value::Kind::Null || (list.kind == Value::Kind::List && list.items.isEmpty()))) {
            throw StatementError{QStringLiteral("%1 : Cannot validate argument on parameter 'ArgumentList'. The argument is null "
                                                "or empty. Provide an argument that is not null or empty, and then try the "
                                                "command again.")
                                     .arg(command.text)};
        }
        QStringList elements;
        if (list.kind == Value::Kind::List) {
            for (const Value &item : list.items)
                elements.append(textOf(item));
        } else if (list.kind != Value::Kind::Null) {
            elements.append(textOf(list));
        }
        // The split result depends only on the joined text, so -ArgumentList 'a','b' and
        // -ArgumentList 'a b' give the program the same arguments.
        const QStringList arguments = splitWindowsCommandLine(elements.join(QLatin1Char(' ')));

        // A name holding '/' must be an existing file; any other name is searched for as an
        // executable by QStandardPaths::findExecutable, which reads PATH.
        const QString program = filePath.contains(QLatin1Char('/')) ? (QFileInfo(filePath).isFile() ? filePath : QString())
                                                                    : QStandardPaths::findExecutable(filePath);
        const QString notFound = QStringLiteral("%1 : This command cannot be run due to the error: The system cannot find the file "
                                                "specified.")
                                     .arg(command.text);
        if (program.isEmpty()) {
            writeError(notFound);
            return {};
        }
        // A declined elevation prompt is an error of Start-Process, not an exit code.
        if (elevate && m_state.switchOn("decline-elevation")) {
            writeError(QStringLiteral("%1 : This command cannot be run due to the error: The operation was canceled by the user.")
                           .arg(command.text));
            return {};
        }

        // The started program has its own console, not PowerShell's output: keep it in the log.
        const QString log = m_state.logDirectory() + QStringLiteral("/start-process.log");
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        // Both streams append to one file, so output from successive runs accumulates there.
        process.setStandardOutputFile(log, QIODevice::Append);
        process.setStandardErrorFile(log, QIODevice::Append);
        if (bound.contains(QStringLiteral("WorkingDirectory")))
            process.setWorkingDirectory(textOf(bound.value(QStringLiteral("WorkingDirectory"))));

        Value result{Value::Kind::Process};
        // With -Wait the call blocks until the program ends; a start failure is reported as file
        // not found and a crash gives exit code 1.
        if (bound.contains(QStringLiteral("Wait"))) {
            process.start();
            if (!process.waitForStarted(-1)) {
                writeError(notFound);
                return {};
            }
            result.number = process.processId();
            process.waitForFinished(-1);
            result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 1;
        } else if (!process.startDetached(&result.number)) {
            writeError(notFound);
            return {};
        }
        return bound.contains(QStringLiteral("PassThru")) ? result : Value();
    }

    const HostState &m_state;
    QHash<QString, Value> m_variables;
    bool m_failed = false;
    QStringList m_errors;
};

// HTML escaping covers '<', '>', '&' and '"'; line breaks then become CLIXML's _x000D_ and _x000A_
// escapes so they survive inside an element.
QString xmlEscaped(const QString &text)
{
    QString escaped = text.toHtmlEscaped();
    return escaped.replace(QStringLiteral("\r"), QStringLiteral("_x000D_")).replace(QStringLiteral("\n"), QStringLiteral("_x000A_"));
}

// Windows PowerShell with a redirected standard error may serialise that stream: the progress of
// loading modules, then each error line, as CLIXML.
QString asClixml(const QStringList &errors)
{
    QString text = QStringLiteral(
        "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
        "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
        "<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first use.</AV>"
        "<AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>");
    // Each error message is cut at its CRLFs and every non-empty line becomes its own Error string
    // element with the CRLF put back: "a\r\nb\r\n" gives two elements.
    for (const QString &error : errors) {
        for (const QString &line : error.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            text += QStringLiteral("<S S=\"Error\">") + xmlEscaped(line + QStringLiteral("\r\n")) + QStringLiteral("</S>");
    }
    return text + QStringLiteral("</Objs>");
}

} // namespace

// Runs the command, then writes all collected error text to standard error in one piece after any
// standard output, plainly or as CLIXML when the progress-records switch is on, and returns the
// script's exit code.
int runPowerShellCommand(const HostState &state, const QString &command)
{
    Interpreter interpreter(state);
    const int exitCode = interpreter.run(command);
    if (state.switchOn("progress-records"))
        writeErr(asClixml(interpreter.errors()));
    else
        writeErr(interpreter.errors().join(QString()));
    return exitCode;
}

} // namespace vexo::host
