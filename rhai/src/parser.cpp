/*
 * Turns a script's tokens into a syntax tree by recursive descent, with operator precedence
 * climbing for expressions. Parsing goes from parse_script through statements and expressions down
 * to primaries; on the way each local variable gets a numbered slot in the current function
 * context. Call-like nodes are only collected during that pass. Once the whole source is read, the
 * function index is built and the collected nodes are linked to script functions, natives and
 * builtins, so a call may come before the definition it names. Errors travel as an internal
 * exception that parse_script turns into an error result.
 */
#include "ast.hpp"
#include "builtins.hpp"
#include "lexer.hpp"

#include <algorithm>
#include <cstdint>

namespace rhai::detail {

// The text doubles as the lookup name that operator nodes carry into resolve_calls. Neg and Sub
// share "-", and Plus and Add share "+", so the unary and binary forms find the same registry
// entry.
const char* op_name(Op op) {
    switch (op) {
        case Op::None: return "";
        case Op::Add: return "+";
        case Op::Sub: return "-";
        case Op::Mul: return "*";
        case Op::Div: return "/";
        case Op::Mod: return "%";
        case Op::Pow: return "**";
        case Op::Shl: return "<<";
        case Op::Shr: return ">>";
        case Op::BitAnd: return "&";
        case Op::BitOr: return "|";
        case Op::BitXor: return "^";
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::Lt: return "<";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::Ge: return ">=";
        case Op::Neg: return "-";
        case Op::Plus: return "+";
        case Op::Not: return "!";
    }
    return "";
}

// Overloads differ only by parameter count, so the scan under a name stops at the first match.
// fn_index is filled at the end of Parser::run; before that every lookup gives null.
const FnDef* CompiledScript::find_fn(std::string_view name, std::size_t arity) const {
    auto it = fn_index.find(std::string(name));
    if (it == fn_index.end()) return nullptr;
    for (const FnDef* f : it->second)
        if (f->params.size() == arity) return f;
    return nullptr;
}

namespace {

// Carries the error from Parser::fail to the catch in parse_script and does not leave
// parse_script.
struct ParseFailure {
    ParseError err;
};

// Keywords that name built-in functions: callable, but never a variable or a script function.
bool is_function_keyword(std::string_view s) {
    // These names are lexed as ordinary identifiers, so each place that declares or reads a
    // variable has to test for them itself.
    return s == "Fn" || s == "call" || s == "curry" || s == "is_def_fn" || s == "is_def_var" ||
           s == "type_of" || s == "print" || s == "debug" || s == "eval" || s == "is_shared";
}

// A higher number binds tighter, and 0 means the token is not a binary operator and so ends the
// expression. Shifts (210) bind tighter than + (150), so 1 << 2 + 3 groups as (1 << 2) + 3. & (60)
// binds looser than == (90), so a & b == c groups as a & (b == c).
int precedence(Tok t) {
    switch (t) {
        case Tok::Coalesce: return 10;
        case Tok::OrOr:
        case Tok::Pipe:
        case Tok::Caret: return 30;
        case Tok::AndAnd:
        case Tok::Amp: return 60;
        case Tok::EqEq:
        case Tok::NotEq: return 90;
        case Tok::In:
        case Tok::NotIn: return 110;
        case Tok::Lt:
        case Tok::Le:
        case Tok::Gt:
        case Tok::Ge: return 130;
        case Tok::DotDot:
        case Tok::DotDotEq: return 140;
        case Tok::Plus:
        case Tok::Minus: return 150;
        case Tok::Star:
        case Tok::Slash:
        case Tok::Percent: return 180;
        case Tok::Pow: return 190;
        case Tok::Shl:
        case Tok::Shr: return 210;
        default: return 0;
    }
}

// Gives None for the logical, coalesce, in and range tokens, because make_binary builds separate
// node kinds for those and does not ask for an Op.
Op binary_op(Tok t) {
    switch (t) {
        case Tok::Plus: return Op::Add;
        case Tok::Minus: return Op::Sub;
        case Tok::Star: return Op::Mul;
        case Tok::Slash: return Op::Div;
        case Tok::Percent: return Op::Mod;
        case Tok::Pow: return Op::Pow;
        case Tok::Shl: return Op::Shl;
        case Tok::Shr: return Op::Shr;
        case Tok::Amp: return Op::BitAnd;
        case Tok::Pipe: return Op::BitOr;
        case Tok::Caret: return Op::BitXor;
        case Tok::EqEq: return Op::Eq;
        case Tok::NotEq: return Op::Ne;
        case Tok::Lt: return Op::Lt;
        case Tok::Le: return Op::Le;
        case Tok::Gt: return Op::Gt;
        case Tok::Ge: return Op::Ge;
        default: return Op::None;
    }
}

// A plain = also gives None, the same as a token that is no assignment at all, so callers must
// test Tok::Assign separately.
Op assign_op(Tok t) {
    switch (t) {
        case Tok::PlusAssign: return Op::Add;
        case Tok::MinusAssign: return Op::Sub;
        case Tok::StarAssign: return Op::Mul;
        case Tok::SlashAssign: return Op::Div;
        case Tok::PercentAssign: return Op::Mod;
        case Tok::PowAssign: return Op::Pow;
        case Tok::ShlAssign: return Op::Shl;
        case Tok::ShrAssign: return Op::Shr;
        case Tok::AmpAssign: return Op::BitAnd;
        case Tok::PipeAssign: return Op::BitOr;
        case Tok::CaretAssign: return Op::BitXor;
        default: return Op::None;
    }
}

// Nesting beyond this is refused whatever the engine allows, so that neither the parser nor the
// evaluator can exhaust the native stack.
constexpr std::size_t kHardDepthLimit = 400;

// One-shot parser: a single run() consumes the tokens and fills the CompiledScript. After a
// failure the counters and fc_ may be left as they were at the throw, so the object must not be
// used again.
class Parser {
public:
    // The engine state and the output are kept by reference and must outlive the parser. The token
    // list must not be empty, since cur() indexes it unchecked, and its last token is expected to
    // be Eof because the position never moves past it.
    Parser(const EngineState& eng, std::vector<Token> toks, CompiledScript& out)
        : eng_(eng), toks_(std::move(toks)), out_(out) {}

    // The order matters: the index needs all function definitions, and resolve_calls needs the
    // index. fc_ points at a context on this stack frame, so parsing methods are only valid while
    // run() is active.
    void run() {
        FnCtx top;
        // Marks the global context. This selects max_expr_depth as the limit, permits function
        // definitions and lets parse_let record top-level variables.
        top.in_fn = false;
        fc_ = &top;
        auto block = std::make_unique<Node>(NK::Block, cur().pos);
        parse_block_body(*block, Tok::Eof, true);
        out_.top = std::move(block);
        out_.top_slots = top.max_slots;
        // The index holds plain pointers to definitions owned by out_.fns. Each definition is a
        // separate heap object, so its address does not change when that vector grows.
        for (auto& f : out_.fns) out_.fn_index[f->name].push_back(f.get());
        resolve_calls();
    }

private:
    // A local's position in FnCtx::locals is its slot number, so entries may only be added or
    // removed at the end.
    struct Local {
        std::string name;
        bool constant;
    };
    // Parsing state of one function body or of the global code. locals shrinks when a scope
    // closes, while max_slots keeps the highest count reached and becomes the frame size. A new
    // context starts with loop_depth 0, so a break inside an anonymous function cannot refer to a
    // loop around it.
    struct FnCtx {
        std::vector<Local> locals;
        int max_slots = 0;
        int loop_depth = 0;
        bool in_fn = true;
    };

    // Being noreturn lets callers end a non-void path with fail() and no return statement.
    [[noreturn]] void fail(std::string msg, Position p) { throw ParseFailure{{std::move(msg), p}}; }

    const Token& cur() const { return toks_[p_]; }
    // Looking past the end yields the last token instead of reading out of bounds.
    const Token& peek(std::size_t k = 1) const {
        return toks_[std::min(p_ + k, toks_.size() - 1)];
    }
    bool is(Tok t) const { return cur().kind == t; }
    // The token is moved out of the list, so its text must be read from the returned value or
    // before the call. At the last token the position stays put, which keeps cur() valid at the
    // end of input.
    Token take() {
        Token t = std::move(toks_[p_]);
        if (p_ + 1 < toks_.size()) ++p_;
        return t;
    }
    bool accept(Tok t) {
        if (!is(t)) return false;
        take();
        return true;
    }
    // Running out of input gives "Script is incomplete" instead of naming the wanted token, which
    // lets a truncated script be told from a wrong one.
    void expect(Tok t, const char* why) {
        if (!is(t)) {
            if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
            fail(std::string("Expecting '") + token_text(t) + "' " + why, cur().pos);
        }
        take();
    }

    // Counts one nesting level for as long as it lives. For example, ((1)) reaches depth 3: the
    // outer expression plus one for each parenthesis.
    struct Depth {
        Parser& p;
        Depth(Parser& parser, Position pos) : p(parser) {
            ++p.depth_;
            ++p.total_depth_;
            // A configured limit of 0 switches that check off, but kHardDepthLimit still holds.
            // With a limit of 32 the 32nd level passes and the 33rd fails. If fail() throws here
            // the destructor does not run and the counts stay raised, which is harmless because
            // the parse is over.
            std::size_t limit = p.fc_->in_fn ? p.eng_.max_fn_expr_depth : p.eng_.max_expr_depth;
            if ((limit != 0 && p.depth_ > limit) || p.total_depth_ > kHardDepthLimit)
                p.fail("Expression exceeds maximum complexity", pos);
        }
        ~Depth() {
            --p.depth_;
            --p.total_depth_;
        }
    };

    NodePtr node(NK k, Position p) { return std::make_unique<Node>(k, p); }

    // Appends even when the name exists, so a redeclaration shadows the older entry and takes a
    // new slot. Slots are reused after a scope closes: in let a; { let b; } let c; a gets 0, b and
    // c both get 1, and max_slots ends at 2.
    int declare(std::string name, bool constant) {
        fc_->locals.push_back({std::move(name), constant});
        int slot = static_cast<int>(fc_->locals.size()) - 1;
        fc_->max_slots = std::max(fc_->max_slots, slot + 1);
        return slot;
    }
    // Searches from the newest entry so that an inner or later declaration hides an older one.
    // slot is written only on a hit, and the returned pointer is valid only until locals next
    // changes.
    const Local* find_local(std::string_view name, int& slot) const {
        for (std::size_t i = fc_->locals.size(); i-- > 0;) {
            if (fc_->locals[i].name == name) {
                slot = static_cast<int>(i);
                return &fc_->locals[i];
            }
        }
        return nullptr;
    }

    // Reads a name that is about to be declared. It is used for variables, parameters, loop
    // variables and the catch variable, so the reserved-word rules are the same for all of them.
    std::string var_name(const char* what) {
        if (is(Tok::Ident)) {
            if (is_function_keyword(cur().text))
                fail("'" + cur().text + "' is a reserved keyword", cur().pos);
            return take().text;
        }
        if (is(Tok::Reserved)) fail("'" + cur().text + "' is a reserved keyword", cur().pos);
        if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
        fail(std::string("Expecting name of ") + what, cur().pos);
    }

    // Statements of these kinds may be followed directly by another one without a semicolon. Do is
    // left out because it ends with a condition expression, not with a closing brace.
    static bool self_terminated(const Node& n) {
        switch (n.kind) {
            case NK::Block:
            case NK::If:
            case NK::Switch:
            case NK::While:
            case NK::Loop:
            case NK::For:
            case NK::Try:
            case NK::Nop: return true;
            default: return false;
        }
    }

    // Statements up to `end` (not consumed).
    void parse_block_body(Node& block, Tok end, bool top_level) {
        // A block inside an interpolated string can end at either a middle or a final string
        // piece, so asking for InterpMid accepts InterpEnd as well.
        auto done = [&] { return is(end) || (end == Tok::InterpMid && is(Tok::InterpEnd)); };
        while (!done()) {
            if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
            // Swallows empty statements, so extra semicolons leave no node behind.
            if (accept(Tok::Semi)) continue;
            // Definitions go to out_.fns and leave no node in the block. Anywhere but at top level
            // the same tokens reach parse_stmt, which rejects them.
            if (top_level && (is(Tok::Fn) || (is(Tok::Private) && peek().kind == Tok::Fn))) {
                parse_fn_def();
                continue;
            }
            NodePtr s = parse_stmt();
            // Must be computed before the node is moved into the block.
            bool self_term = self_terminated(*s);
            block.kids.push_back(std::move(s));
            // The last statement of a block needs no semicolon.
            if (done()) break;
            if (accept(Tok::Semi)) continue;
            if (self_term) continue;
            if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
            fail("Expecting ';' to terminate this statement", cur().pos);
        }
    }

    NodePtr parse_block() {
        Position p = cur().pos;
        if (!is(Tok::LBrace)) {
            if (is(Tok::Eof)) fail("Script is incomplete", p);
            fail("Expecting '{' to start a statement block", p);
        }
        take();
        Depth d(*this, p);
        auto block = node(NK::Block, p);
        // Cutting locals back to this size at the end hides the block's variables and frees their
        // slots for later declarations.
        std::size_t saved = fc_->locals.size();
        ++block_level_;
        parse_block_body(*block, Tok::RBrace, false);
        --block_level_;
        // parse_block_body returned normally, so the current token is known to be the closing
        // brace.
        take();
        fc_->locals.resize(saved);
        return block;
    }

    // Parses the body in a fresh context, so it sees its parameters and its own variables but no
    // locals of the global code. The definition is stored only after its body; a recursive call
    // still resolves, because linking waits until the end of run().
    void parse_fn_def() {
        accept(Tok::Private);
        Position p = take().pos;  // fn
        // Reached only from the top-level block body, where depth_ is 0; the check keeps that rule
        // if another caller is added.
        if (fc_->in_fn || depth_ != 0) fail("Functions can only be defined at global level", p);
        auto def = std::make_unique<FnDef>();
        def->pos = p;
        if (!is(Tok::Ident) || is_function_keyword(cur().text)) {
            if (is(Tok::Reserved) || is(Tok::Ident))
                fail("'" + cur().text + "' is a reserved keyword", cur().pos);
            fail("Expecting a name for the function", cur().pos);
        }
        def->name = take().text;
        expect(Tok::LParen, "to begin the parameters list");
        FnCtx ctx;
        while (!is(Tok::RParen)) {
            Position pp = cur().pos;
            std::string param = var_name("a parameter");
            for (auto& existing : def->params)
                if (existing == param)
                    fail("Duplicated parameter '" + param + "' for function '" + def->name + "'",
                         pp);
            def->params.push_back(param);
            if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RParen, "to close the parameters list");
        // The same name with a different parameter count is a legal overload: f(a) and f(a, b) can
        // coexist, while a second f(x) is an error.
        for (auto& f : out_.fns)
            if (!f->is_anon && f->name == def->name && f->params.size() == def->params.size())
                fail("Function '" + def->name + "' with " + std::to_string(def->params.size()) +
                         " parameters already exists",
                     p);
        // Parameters fill slots 0 upward in declaration order, before any local of the body.
        for (auto& param : def->params) ctx.locals.push_back({param, false});
        ctx.max_slots = static_cast<int>(def->params.size());
        FnCtx* saved = fc_;
        std::size_t saved_depth = depth_;
        fc_ = &ctx;
        // Each body is measured against max_fn_expr_depth from zero, and the old count comes back
        // afterwards. total_depth_ is deliberately not reset.
        depth_ = 0;
        def->body = parse_block();
        fc_ = saved;
        depth_ = saved_depth;
        def->num_slots = ctx.max_slots;
        out_.fns.push_back(std::move(def));
    }

    // Keyword statements return directly, so a braced statement is not continued by an operator
    // after it. The same constructs reached through parse_primary are operands and can be.
    NodePtr parse_stmt() {
        Position p = cur().pos;
        switch (cur().kind) {
            case Tok::Let:
            case Tok::Const: return parse_let();
            case Tok::LBrace: return parse_block();
            case Tok::If: return parse_if();
            case Tok::Switch: return parse_switch();
            case Tok::While: return parse_while();
            case Tok::Loop: return parse_loop();
            case Tok::Do: return parse_do();
            case Tok::For: return parse_for();
            case Tok::Try: return parse_try();
            case Tok::Fn:
            case Tok::Private: fail("Functions can only be defined at global level", p);
            case Tok::Import:
            case Tok::Export: fail("Modules are not supported", p);
            case Tok::Break:
            case Tok::Continue: {
                bool is_break = is(Tok::Break);
                take();
                if (fc_->loop_depth == 0)
                    fail(std::string("'") + (is_break ? "break" : "continue") +
                             "' must be used inside a loop",
                         p);
                auto n = node(is_break ? NK::Break : NK::Continue, p);
                // Only break can carry a value; an expression after continue would be taken as the
                // next statement and fail for want of a semicolon.
                if (is_break && !ends_statement()) n->kids.push_back(parse_expr());
                return n;
            }
            case Tok::Return:
            case Tok::Throw: {
                bool is_return = is(Tok::Return);
                take();
                auto n = node(is_return ? NK::Return : NK::Throw, p);
                if (!ends_statement()) n->kids.push_back(parse_expr());
                return n;
            }
            default: break;
        }
        NodePtr e = parse_expr();
        // Assignment is handled here and not in parse_binary, so it is a statement and not an
        // expression. In a = b = c the right side stops at b, and the second = is an error.
        if (is(Tok::Assign) || assign_op(cur().kind) != Op::None) {
            Op op = assign_op(cur().kind);
            Position ap = take().pos;
            check_assign_target(*e, ap);
            auto n = node(NK::Assign, ap);
            n->op = op;
            n->kids.push_back(std::move(e));
            n->kids.push_back(parse_expr());
            return n;
        }
        return e;
    }

    // Tells break, return and throw that no value follows. The interpolation pieces count because
    // they close an embedded block the way a brace closes a normal one.
    bool ends_statement() const {
        return is(Tok::Semi) || is(Tok::RBrace) || is(Tok::Eof) || is(Tok::InterpMid) ||
               is(Tok::InterpEnd);
    }

    // Follows property and index steps down to the variable at the root, so a.b[0] is judged by a.
    // A constant local therefore also protects its properties and elements, and any optional step
    // (?. or ?[) rules out assignment.
    void check_assign_target(const Node& t, Position p) {
        const Node* n = &t;
        while (n->kind == NK::Prop || n->kind == NK::Index) {
            if (n->flag) fail("Assignment to an unsupported left-hand side expression", p);
            n = n->kids[0].get();
        }
        switch (n->kind) {
            case NK::Local:
                if (fc_->locals[static_cast<std::size_t>(n->slot)].constant)
                    fail("Cannot assign to a constant: " + n->name, p);
                return;
            // Whether a scope variable exists or may be changed is unknown at parse time, so it is
            // accepted here.
            case NK::ScopeVar:
            case NK::This: return;
            case NK::GlobalVar: fail("Cannot assign to a constant: " + n->name, p);
            default: fail("Assignment to an unsupported left-hand side expression", p);
        }
    }

    NodePtr parse_let() {
        bool constant = is(Tok::Const);
        Position p = take().pos;
        std::string name = var_name("a variable");
        auto n = node(NK::Let, p);
        n->flag = constant;
        // The initializer is parsed before the name is declared, so let x = x + 1 reads the
        // earlier x. Without an initializer the node has no children.
        if (accept(Tok::Assign)) n->kids.push_back(parse_expr());
        n->name = name;
        n->slot = declare(name, constant);
        // Only variables declared directly in the global code are listed in top_vars; one inside a
        // block or an interpolated string has block_level_ above 0.
        if (!fc_->in_fn && block_level_ == 0)
            out_.top_vars.push_back({std::move(name), n->slot, constant});
        return n;
    }

    // The children are the condition, the then block and, if present, the else part, which is
    // either a block or another If node.
    NodePtr parse_if() {
        Position p = take().pos;
        auto n = node(NK::If, p);
        n->kids.push_back(parse_expr());
        n->kids.push_back(parse_block());
        if (accept(Tok::Else)) {
            if (is(Tok::If)) {
                // A long else-if chain recurses without entering a new expression or block, so
                // each link is counted here to keep the recursion bounded.
                Depth d(*this, cur().pos);
                n->kids.push_back(parse_if());
            } else {
                n->kids.push_back(parse_block());
            }
        }
        return n;
    }

    // Only the body counts as inside the loop. A break in the loop's condition or iterated
    // expression belongs to an enclosing loop, or is an error if there is none.
    NodePtr loop_body() {
        ++fc_->loop_depth;
        NodePtr b = parse_block();
        --fc_->loop_depth;
        return b;
    }

    NodePtr parse_while() {
        Position p = take().pos;
        auto n = node(NK::While, p);
        n->kids.push_back(parse_expr());
        n->kids.push_back(loop_body());
        return n;
    }

    NodePtr parse_loop() {
        Position p = take().pos;
        auto n = node(NK::Loop, p);
        n->kids.push_back(loop_body());
        return n;
    }

    NodePtr parse_do() {
        Position p = take().pos;
        auto n = node(NK::Do, p);
        // The body comes first among the children, unlike in parse_while. Its scope is closed
        // before the condition is parsed, so the condition cannot name variables declared in the
        // body.
        n->kids.push_back(loop_body());
        if (is(Tok::Until)) {
            // The flag distinguishes until from while.
            n->flag = true;
        } else if (!is(Tok::While)) {
            fail("Expecting 'while' or 'until' after the body of 'do'", cur().pos);
        }
        take();
        n->kids.push_back(parse_expr());
        return n;
    }

    NodePtr parse_for() {
        Position p = take().pos;
        auto n = node(NK::For, p);
        std::string item, counter;
        if (accept(Tok::LParen)) {
            item = var_name("a variable");
            expect(Tok::Comma, "after the iteration variable");
            counter = var_name("a variable");
            expect(Tok::RParen, "to close the iteration variables");
        } else {
            item = var_name("a variable");
        }
        expect(Tok::In, "after the iteration variable");
        // Parsed before the loop variables are declared, so for x in x iterates over the outer x.
        n->kids.push_back(parse_expr());
        std::size_t saved = fc_->locals.size();
        // The item and the optional counter get consecutive slots that live until the end of the
        // loop, and the body's own variables come after them.
        n->slot = declare(item, false);
        if (!counter.empty()) n->slot2 = declare(counter, false);
        n->kids.push_back(loop_body());
        fc_->locals.resize(saved);
        return n;
    }

    NodePtr parse_try() {
        Position p = take().pos;
        auto n = node(NK::Try, p);
        n->kids.push_back(parse_block());
        expect(Tok::Catch, "for the 'try' statement");
        std::size_t saved = fc_->locals.size();
        if (accept(Tok::LParen)) {
            std::string v = var_name("the error variable");
            expect(Tok::RParen, "to enclose the catch variable");
            // Declared after the try block, so only the catch block can see it, and it is dropped
            // again with the resize below.
            n->slot = declare(v, false);
        }
        n->kids.push_back(parse_block());
        fc_->locals.resize(saved);
        return n;
    }

    NodePtr parse_switch() {
        Position p = take().pos;
        auto n = node(NK::Switch, p);
        n->kids.push_back(parse_expr());
        n->sw = std::make_unique<SwitchData>();
        expect(Tok::LBrace, "to start a switch block");
        while (!is(Tok::RBrace)) {
            if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
            // Checked at the start of each further case, so a trailing comma after the wildcard
            // case is still accepted.
            if (n->sw->default_body) fail("Wildcard case must be the last", cur().pos);
            SwitchCase c;
            bool wildcard = false;
            if (accept(Tok::Underscore)) {
                wildcard = true;
            } else {
                for (;;) {
                    Position cp = cur().pos;
                    // Uses parse_unary because parse_expr would take | and .. as operators and
                    // swallow the alternatives and ranges. Negative numbers still work, since
                    // parse_unary folds -5 into a constant.
                    NodePtr v = parse_unary();
                    if (is(Tok::DotDot) || is(Tok::DotDotEq)) {
                        bool incl = take().kind == Tok::DotDotEq;
                        NodePtr e = parse_unary();
                        if (v->kind != NK::Const || e->kind != NK::Const || !v->value.is_int() ||
                            !e->value.is_int())
                            fail("Expecting a constant range", cp);
                        INT a = v->value.as_int(), b = e->value.as_int();
                        // Ranges are stored with an exclusive end, so 1..=5 becomes the pair 1 and
                        // 6. An inclusive end of INT64_MAX is refused because adding one would
                        // overflow.
                        if (incl) {
                            if (b == INT64_MAX) fail("Expecting a constant range", cp);
                            ++b;
                        }
                        c.ranges.emplace_back(a, b);
                    } else {
                        if (v->kind != NK::Const) fail("Expecting a constant", cp);
                        c.values.push_back(v->value);
                    }
                    if (!accept(Tok::Pipe)) break;
                }
            }
            if (accept(Tok::If)) {
                if (wildcard) fail("Wildcard case cannot have a condition", cur().pos);
                c.guard = parse_expr();
            }
            expect(Tok::Arrow, "in this switch case");
            NodePtr body;
            // parse_primary has no case for these four keywords, so they need the statement
            // parser.
            if (is(Tok::Break) || is(Tok::Continue) || is(Tok::Return) || is(Tok::Throw))
                body = parse_stmt();
            else
                body = parse_expr();
            // Read before the body is moved away. A body that ends in a block may be followed by
            // the next case without a comma.
            bool block_body = self_terminated(*body);
            if (wildcard) {
                n->sw->default_body = std::move(body);
            } else {
                c.body = std::move(body);
                n->sw->cases.push_back(std::move(c));
            }
            if (is(Tok::RBrace)) break;
            if (!accept(Tok::Comma) && !block_body)
                fail("Expecting ',' to separate the items of this switch block", cur().pos);
        }
        take();
        return n;
    }

    NodePtr parse_expr() {
        Depth d(*this, cur().pos);
        NodePtr lhs = parse_unary();
        // Every real operator has a precedence of at least 10, so a minimum of 1 accepts them all.
        return parse_binary(1, std::move(lhs));
    }

    // Extends lhs with operators of at least min_prec. In 1 + 2 * 3, the * (180) outranks the +
    // (150), so the recursive call first turns rhs into 2 * 3. In 8 - 3 - 2 the second minus is
    // equal, so the inner loop stops and 8 - 3 becomes the new lhs.
    NodePtr parse_binary(int min_prec, NodePtr lhs) {
        for (;;) {
            Tok t = cur().kind;
            int prec = precedence(t);
            if (prec == 0 || prec < min_prec) return lhs;
            Position p = take().pos;
            NodePtr rhs = parse_unary();
            for (;;) {
                Tok nt = cur().kind;
                int np = precedence(nt);
                if (np == 0) break;
                // ** is the one right-associative operator: at equal precedence it still recurses,
                // so 2 ** 3 ** 2 groups as 2 ** (3 ** 2).
                bool right = nt == Tok::Pow;
                if (np > prec || (right && np == prec)) {
                    Depth d(*this, cur().pos);
                    rhs = parse_binary(np, std::move(rhs));
                } else {
                    break;
                }
            }
            lhs = make_binary(t, p, std::move(lhs), std::move(rhs));
        }
    }

    // Nodes put in calls_ are later linked to functions by name. The logical, coalesce and range
    // kinds are not entered, so no function lookup is made for them.
    NodePtr make_binary(Tok t, Position p, NodePtr a, NodePtr b) {
        NodePtr n;
        switch (t) {
            case Tok::AndAnd: n = node(NK::And, p); break;
            case Tok::OrOr: n = node(NK::Or, p); break;
            case Tok::Coalesce: n = node(NK::Coalesce, p); break;
            case Tok::In:
            case Tok::NotIn:
                n = node(NK::In, p);
                n->flag = t == Tok::NotIn;
                // Both in and not in look up a function called contains; the flag marks the
                // negated form.
                n->name = "contains";
                calls_.push_back(n.get());
                break;
            case Tok::DotDot:
            case Tok::DotDotEq:
                n = node(NK::Range, p);
                n->flag = t == Tok::DotDotEq;
                break;
            default:
                n = node(NK::Binary, p);
                n->op = binary_op(t);
                n->name = op_name(n->op);
                calls_.push_back(n.get());
                break;
        }
        n->kids.push_back(std::move(a));
        n->kids.push_back(std::move(b));
        return n;
    }

    // A sign binds tighter than any binary operator but looser than postfix steps: -2 ** 2 is (-2)
    // ** 2, while -a.b negates a.b.
    NodePtr parse_unary() {
        Position p = cur().pos;
        if (is(Tok::Minus) || is(Tok::Plus) || is(Tok::Bang)) {
            Depth d(*this, p);
            Tok t = take().kind;
            NodePtr e = parse_unary();
            if (t == Tok::Minus && e->kind == NK::Const) {
                // Folding makes negative literals true constants, which switch cases require.
                // INT64_MIN is left as a Unary node because its negation does not fit. Only minus
                // folds, so +5 remains a Unary node.
                if (e->value.is_int() && e->value.as_int() != INT64_MIN) {
                    e->value = Dynamic(-e->value.as_int());
                    e->pos = p;
                    return e;
                }
                if (e->value.is_float()) {
                    e->value = Dynamic(-e->value.as_float());
                    e->pos = p;
                    return e;
                }
            }
            auto n = node(NK::Unary, p);
            n->op = t == Tok::Minus ? Op::Neg : t == Tok::Plus ? Op::Plus : Op::Not;
            n->name = op_name(n->op);
            n->kids.push_back(std::move(e));
            calls_.push_back(n.get());
            return n;
        }
        return parse_postfix(parse_primary());
    }

    // Shared by calls, method calls and array literals. An empty list and a trailing comma are
    // both accepted, and the closing token is consumed.
    std::vector<NodePtr> parse_args(Tok close) {
        std::vector<NodePtr> args;
        while (!is(close)) {
            args.push_back(parse_expr());
            if (!accept(Tok::Comma)) break;
        }
        if (!is(close)) {
            if (is(Tok::Eof)) fail("Script is incomplete", cur().pos);
            fail(std::string("Expecting '") + token_text(close) + "' to close the arguments list",
                 cur().pos);
        }
        take();
        return args;
    }

    NodePtr parse_postfix(NodePtr e) {
        // Once a chain has "?." or "?[", a unit anywhere after it ends the chain with unit.
        bool optional = false;
        for (;;) {
            if (is(Tok::Dot) || is(Tok::QDot)) {
                // take() must stand on the left of the ||. With optional first, short-circuiting
                // would skip it once a chain is optional, and the dot would not be consumed.
                optional = take().kind == Tok::QDot || optional;
                Position p = cur().pos;
                // Function keywords are not refused here, so f.call(1) is a valid method call.
                if (!is(Tok::Ident)) {
                    if (is(Tok::Reserved)) fail("'" + cur().text + "' is a reserved keyword", p);
                    fail("Expecting name of a property", p);
                }
                std::string name = take().text;
                if (is(Tok::LParen)) {
                    take();
                    auto n = node(NK::MethodCall, p);
                    n->name = std::move(name);
                    n->flag = optional;
                    n->special = special_function(n->name);
                    // The receiver is child 0 and the arguments follow; resolve_calls depends on
                    // this when it computes the arity.
                    n->kids.push_back(std::move(e));
                    for (auto& a : parse_args(Tok::RParen)) n->kids.push_back(std::move(a));
                    calls_.push_back(n.get());
                    e = std::move(n);
                } else {
                    auto n = node(NK::Prop, p);
                    n->name = std::move(name);
                    n->flag = optional;
                    n->kids.push_back(std::move(e));
                    e = std::move(n);
                }
            } else if (is(Tok::LBracket) || is(Tok::QBracket)) {
                optional = cur().kind == Tok::QBracket || optional;
                Position p = take().pos;
                auto n = node(NK::Index, p);
                n->flag = optional;
                n->kids.push_back(std::move(e));
                n->kids.push_back(parse_expr());
                expect(Tok::RBracket, "to close the index");
                e = std::move(n);
            } else {
                return e;
            }
        }
    }

    NodePtr constant(Dynamic v, Position p) {
        auto n = node(NK::Const, p);
        n->value = std::move(v);
        return n;
    }

    NodePtr parse_primary() {
        Position p = cur().pos;
        switch (cur().kind) {
            case Tok::Int: return constant(Dynamic(take().i), p);
            case Tok::Float: return constant(Dynamic(take().f), p);
            case Tok::Str: return constant(Dynamic(take().text), p);
            case Tok::Char: return constant(Dynamic(take().c), p);
            case Tok::True: take(); return constant(Dynamic(true), p);
            case Tok::False: take(); return constant(Dynamic(false), p);
            case Tok::InterpBegin: return parse_interpolation();
            case Tok::LParen: {
                take();
                // An empty pair of parentheses is the unit value.
                if (accept(Tok::RParen)) return constant(Dynamic(), p);
                NodePtr e = parse_expr();
                expect(Tok::RParen, "for a matching ( in this expression");
                // Parentheses leave no node of their own, so -(5) still folds to a constant.
                return e;
            }
            case Tok::LBracket: {
                take();
                auto n = node(NK::ArrayLit, p);
                n->kids = parse_args(Tok::RBracket);
                return n;
            }
            case Tok::MapStart: return parse_map();
            case Tok::LBrace: return parse_block();
            case Tok::If: return parse_if();
            case Tok::Switch: return parse_switch();
            case Tok::While: return parse_while();
            case Tok::Loop: return parse_loop();
            case Tok::Do: return parse_do();
            case Tok::For: return parse_for();
            case Tok::Pipe:
            // The lexer delivers || as a single token, which in operand position means an
            // anonymous function without parameters.
            case Tok::OrOr: return parse_anon_fn();
            case Tok::This: take(); return node(NK::This, p);
            case Tok::Global: {
                take();
                expect(Tok::DoubleColon, "after 'global'");
                if (!is(Tok::Ident)) fail("Expecting name of a variable", cur().pos);
                auto n = node(NK::GlobalVar, p);
                n->name = take().text;
                return n;
            }
            case Tok::Ident: return parse_ident();
            case Tok::Reserved: fail("'" + cur().text + "' is a reserved keyword", p);
            case Tok::Eof: fail("Script is incomplete", p);
            default: break;
        }
        fail(std::string("Unexpected '") + token_text(cur().kind) + "'", p);
    }

    NodePtr parse_ident() {
        Position p = cur().pos;
        std::string name = take().text;
        if (is(Tok::LParen)) {
            take();
            auto n = node(NK::Call, p);
            n->name = std::move(name);
            n->kids = parse_args(Tok::RParen);
            // The visible names are copied now because locals shrinks as scopes close. The node is
            // not entered in calls_, so it is not linked to any function; with another argument
            // count it is treated as an ordinary call.
            if (n->name == "is_def_var" && n->kids.size() == 1) {
                n->kind = NK::IsDefVar;
                for (auto& l : fc_->locals) n->names.push_back(l.name);
                return n;
            }
            n->special = special_function(n->name);
            calls_.push_back(n.get());
            return n;
        }
        if (is(Tok::Bang) && peek().kind == Tok::LParen)
            fail("Calling a function in the caller's scope is not supported", cur().pos);
        if (is(Tok::DoubleColon)) fail("Modules are not supported", cur().pos);
        // Comes after the call branch, so a function keyword is accepted only when a parenthesis
        // follows.
        if (is_function_keyword(name)) fail("'" + name + "' is a reserved keyword", p);
        int slot = -1;
        if (const Local* l = find_local(name, slot)) {
            auto n = node(NK::Local, p);
            n->slot = slot;
            n->flag = l->constant;
            n->name = std::move(name);
            return n;
        }
        // A name that is no local of the current function is not an error here; it stays a by-name
        // lookup.
        auto n = node(NK::ScopeVar, p);
        n->name = std::move(name);
        return n;
    }

    // names and kids run in parallel: the key at index i belongs to the expression at index i.
    NodePtr parse_map() {
        Position p = take().pos;
        auto n = node(NK::MapLit, p);
        while (!is(Tok::RBrace)) {
            Position kp = cur().pos;
            std::string key;
            if (is(Tok::Ident) || is(Tok::Str)) {
                key = take().text;
            } else if (is(Tok::InterpBegin)) {
                fail("Interpolated strings cannot be used as property names", kp);
            } else if (is(Tok::Eof)) {
                fail("Script is incomplete", kp);
            } else if (is(Tok::Reserved) || (cur().kind >= Tok::True && cur().kind <= Tok::As)) {
                key = cur().text.empty() ? token_text(cur().kind) : cur().text;
                take();
            } else {
                fail("Expecting name of a property", kp);
            }
            if (std::find(n->names.begin(), n->names.end(), key) != n->names.end())
                fail("Duplicated property '" + key + "' for object map literal", kp);
            expect(Tok::Colon, "to follow the property in this object map literal");
            n->names.push_back(std::move(key));
            n->kids.push_back(parse_expr());
            if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RBrace, "to end this object map literal");
        return n;
    }

    // Text and code alternate as children, and empty text is dropped. With text a, code x, text b,
    // code y and empty final text, the children are "a", block x, "b", block y.
    NodePtr parse_interpolation() {
        Position p = cur().pos;
        auto n = node(NK::Interp, p);
        Token t = take();
        if (!t.text.empty()) n->kids.push_back(constant(Dynamic(std::move(t.text)), p));
        for (;;) {
            Depth d(*this, cur().pos);
            auto block = node(NK::Block, cur().pos);
            std::size_t saved = fc_->locals.size();
            // Keeps a let inside the string out of top_vars.
            ++block_level_;
            parse_block_body(*block, Tok::InterpMid, false);
            --block_level_;
            fc_->locals.resize(saved);
            n->kids.push_back(std::move(block));
            Token piece = take();
            if (!piece.text.empty())
                n->kids.push_back(constant(Dynamic(std::move(piece.text)), piece.pos));
            if (piece.kind == Tok::InterpEnd) return n;
        }
    }

    // The body becomes a separate entry in out_.fns, and the expression itself is just a constant
    // function pointer holding the generated name. For |x| |y| y the outer function is anon$0 and
    // the inner anon$1, though the inner one is stored first.
    NodePtr parse_anon_fn() {
        Position p = cur().pos;
        auto def = std::make_unique<FnDef>();
        def->pos = p;
        def->is_anon = true;
        def->name = "anon$" + std::to_string(anon_counter_++);
        if (!accept(Tok::OrOr)) {
            take();  // |
            while (!is(Tok::Pipe)) {
                std::string param = var_name("a parameter");
                def->params.push_back(param);
                if (!accept(Tok::Comma)) break;
            }
            expect(Tok::Pipe, "to close the parameters list of an anonymous function");
        }
        FnCtx ctx;
        for (auto& param : def->params) ctx.locals.push_back({param, false});
        ctx.max_slots = static_cast<int>(def->params.size());
        FnCtx* saved = fc_;
        std::size_t saved_depth = depth_;
        fc_ = &ctx;
        // Restarts the per-function count only. total_depth_ keeps growing, so nested anonymous
        // functions still reach the hard limit.
        depth_ = 0;
        def->body = parse_expr();
        fc_ = saved;
        depth_ = saved_depth;
        def->num_slots = ctx.max_slots;
        std::string name = def->name;
        out_.fns.push_back(std::move(def));
        return constant(Dynamic::fn_ptr(std::move(name)), p);
    }

    // Links each collected node to its candidates. A name found nowhere is not an error at this
    // stage; the pointers simply stay unset.
    void resolve_calls() {
        const NativeRegistry& reg = *out_.natives;
        for (Node* n : calls_) {
            // The receiver is not counted, so f(1) and a.f(1) both have arity 1 and find the same
            // script function.
            std::size_t arity = n->kind == NK::MethodCall ? n->kids.size() - 1 : n->kids.size();
            // Operator and in nodes are not matched against script functions, only against natives
            // and builtins.
            if (n->kind == NK::Call || n->kind == NK::MethodCall)
                n->script_fn = out_.find_fn(n->name, arity);
            if (auto it = reg.by_name.find(n->name); it != reg.by_name.end())
                n->natives = &it->second;
            n->builtins = find_builtins(n->name);
        }
    }

    const EngineState& eng_;
    std::vector<Token> toks_;
    // Index of the current token; it stays below toks_.size().
    std::size_t p_ = 0;
    CompiledScript& out_;
    // Context of the function being parsed. It points at a stack object in run, parse_fn_def or
    // parse_anon_fn, and the latter two restore the previous one.
    FnCtx* fc_ = nullptr;
    std::size_t depth_ = 0;
    // Nesting across anonymous function bodies too, which restart depth_.
    std::size_t total_depth_ = 0;
    // Number of open blocks, including those in interpolated strings.
    int block_level_ = 0;
    int anon_counter_ = 0;
    // Non-owning pointers into the tree. A node entered here must stay alive until resolve_calls
    // has run; moving its NodePtr is fine, as the node itself does not move.
    std::vector<Node*> calls_;
};

}  // namespace

std::expected<std::shared_ptr<const CompiledScript>, ParseError> parse_script(
    const EngineState& engine, std::string_view src) {
    auto toks = tokenize(src);
    if (!toks) return std::unexpected(toks.error());
    auto script = std::make_shared<CompiledScript>();
    // Must be set before run(), because resolve_calls dereferences it.
    script->natives = engine.natives;
    try {
        // On failure the partly filled script is dropped with its shared_ptr, so callers get
        // either a complete script or an error.
        Parser(engine, std::move(*toks), *script).run();
    } catch (const ParseFailure& f) {
        return std::unexpected(f.err);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ParseError{"Out of memory", {}});
    }
    return script;
}

}  // namespace rhai::detail
