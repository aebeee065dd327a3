// The local API tokens: the logged-in user's token issued by the remote server and kept in the
// local store, listed, checked against the server, and revoked there before it is removed here.
#include "module_frame/calls.hpp"

namespace {

using namespace vornal::frame;

// ---- helpers shared by the bodies ----

/// `with get_db_session_context() as session: body(session)`
template <class Body>
object session_block(Body body, location where = location::current()) {
    // The body's return value comes back as the result of this call; `_find_local_token_by_uid`
    // returns its tuple through it, or an empty object when nothing matched.
    return plain_with_block(call({global("get_db_session_context"_id, where), where}), std::move(body), where);
}

/// `dao_api_token.read(<holder>.<user_attribute>, session)`: the method is looked up before the
/// user is read, as the call expression evaluates.
object read_stored_token(handle holder, const identifier& user_attribute, handle session,
                         location where = location::current()) {
    object read = attr(global("dao_api_token"_id, where), "read"_id, where);
    object user_sub = attr(holder, user_attribute, where);
    // The holder differs by caller. The list and uid lookups pass a `Users` row with `username`;
    // `_require_user_without_token` passes the user settings with `user_sub`.
    return call({read, where}, user_sub, session);
}

/// `select(Users).where(Users.api_token.isnot(None))`: the users whose token column is set.
object users_with_token(location where = location::current()) {
    // This only builds the statement and runs no query; `all_rows` executes it inside an open
    // session.
    object select = global("select"_id, where);
    object selected = call({select, where}, global("Users"_id, where));
    object where_method = attr(selected, "where"_id, where);
    object column = attr(global("Users"_id, where), "api_token"_id, where);
    // `isnot(None)` is SQLAlchemy's `IS NOT NULL` test, so rows whose `api_token` column is NULL
    // never reach the callers.
    return call({where_method, where}, call_method({column, where}, "isnot"_id, none()));
}

/// `session.scalars(statement).all()`
object all_rows(handle session, handle statement, location where = location::current()) {
    // `scalars` yields the first column of each row, here the `Users` entity. `all()` turns them
    // into a list while the session is still open, so callers can loop after the query has run.
    return call_method({call_method({session, where}, "scalars"_id, statement), where}, "all"_id);
}

/// `<model>(uid=issued.uid, name=issued.name, api_token=issued.api_token, server_url=server_url)`
object token_record(const identifier& model, handle issued, handle server_url, location where = location::current()) {
    // This serves both the stored `APIKeyInfo` and the returned `APITokenCreateResponse`, so both
    // carry the same three fields of the server response. The server URL comes from the user
    // settings, not from the response.
    object model_class = global(model, where);
    object uid = attr(issued, "uid"_id, where);
    object name = attr(issued, "name"_id, where);
    object api_token = attr(issued, "api_token"_id, where);
    // A response that lacks `uid`, `name` or `api_token` raises while the attributes are read,
    // before the model is called.
    return call_kw({model_class, where}, keywords<"uid", "name", "api_token", "server_url">(), uid, name, api_token,
                   server_url);
}

/// `APITokenCheckResponse(valid=valid)`
object check_response(bool valid, location where = location::current()) {
    // `boolean` turns the C++ flag into Python's `True` or `False` for the pydantic field.
    return call_kw({global("APITokenCheckResponse"_id, where), where}, keywords<"valid">(), boolean(valid));
}

/// `api_token_delete(token.uid)`, going on after the `try` statement that holds it.
object revoke(handle token, location where = location::current()) {
    object api_token_delete = global("api_token_delete"_id, where);
    // The value of `api_token_delete` is thrown away. Only whether it raised matters to the
    // callers' `try_except` clauses.
    call({api_token_delete, where}, attr(token, "uid"_id, where));
    // The empty result tells `try_except` that the body finished normally, so execution goes on
    // after it.
    return {};
}

/// Goes on after the `try` statement: `except ...: pass`.
object pass(handle) { return {}; }

// ---- the token functions ----

/// Keeps the token that the server has just issued. Should building its record or storing it
/// fail, even with an exception that is not an Exception, the token is revoked on the server as a
/// best effort before the error goes on unchanged: nobody could revoke it otherwise. Once
/// `store_API_token` has returned, the token stays where it is whatever happens next, so that the
/// server and the local store agree on it (a store that fails after keeping the token leaves a
/// revoked one behind, which deleting the token clears). The revocation is no `except` clause of
/// the body: the error leaves the body as if nothing had caught it, with the body's own traceback
/// entry.
void keep_issued_token(handle issued, handle server_url) {
    try {
        // Building the record sits inside the `try`, so a malformed server response also leads to
        // revocation of the token the server has already issued.
        object token_info = token_record("APIKeyInfo"_id, issued, server_url);
        // Nothing after this call in `create_api_token` revokes the token again, so any later
        // failure leaves it both stored and live on the server.
        call(global("store_API_token"_id), token_info);
    } catch (error_already_set& failure) {
        // Traced now, so that it shows the body's entry also as the context of a revocation that fails.
        trace_in_running_body(failure);
        // The failure stays the exception being handled while the revocation runs, so a revocation
        // error is chained to it rather than standing alone.
        handled_scope handling(failure.exception().ptr());
        // Only `Exception` subclasses from the revocation are swallowed. Anything else, such as
        // `KeyboardInterrupt`, leaves here and replaces the original error.
        try_except([&] { return revoke(issued); }, except(PyExc_Exception, pass));
        // This rethrows the same `error_already_set`, so the caller sees the original exception
        // and not the revocation outcome.
        throw;
    }
}

const function_spec create_api_token{
    .name = "create_api_token",
    .params = {exact_str("name", "str | None").or_none().defaults_to(nullptr)},
    .returns = "APITokenCreateResponse",
    .doc = "Create a new API token for the currently logged-in user.\n"
           "\n"
           "Calls the remote server to generate the token, then stores it locally.\n"
           "If name is None, a descriptive name is auto-generated (e.g. \"ada@workstation (Linux)-a1b2c3\").\n"
           "\n"
           "Raises if the user already has a local token (must delete it first).",
    .locals = "_ server_url token_name token_response e token_info",
    .coroutine = [](arguments a) static -> task {
        // `name` defaults to None when the caller omits it.
        handle name = a[0];
        // The login and existing-token checks run before the server is asked for anything, so a
        // refused user never gets an orphan token. Only the server URL is kept; `user_sub` is
        // dropped.
        object server_url = unpack<2>(call(global("_require_user_without_token"_id)))[1];
        // The truth test treats both None and "" as absent. For example, `name=""` gets a
        // generated name, while `name="ci"` is sent as given.
        object token_name = is_true(name) ? object::borrow(name) : call(global("generate_token_name"_id));
        // Clauses are tried in order. A connection failure matches `CONNECTION_ERRORS` first and
        // becomes `ServerUnreachableError`; any other `Exception` becomes `ServerOperationError`.
        object token_response = try_except(
            [&] { return call_kw(global("api_token_create"_id), keywords<"name">(), token_name); },
            except("CONNECTION_ERRORS"_id, [](handle) -> object {
                raise_error("ServerUnreachableError"_id, "Cannot reach the server to create the token."_id);
            }),
            except(PyExc_Exception, [](handle e) -> object {
                // The message is built only when this clause runs, by formatting the caught
                // exception into the text.
                raise_error("ServerOperationError"_id, [e] { return f_string("Server error while creating token: ", e); });
            }));
        // This sits outside the `try_except`, so a local storage failure surfaces as itself and is
        // not relabelled as a server error.
        keep_issued_token(token_response, server_url);
        // The response is rebuilt from the same server object and settings URL that the stored
        // record used, so the caller sees what was stored.
        co_return token_record("APITokenCreateResponse"_id, token_response, server_url);
    },
};

const function_spec list_keychits{
    .name = "list_keychits",
    .returns = "List[APITokenReadLocal]",
    .doc = "List all locally stored API tokens (one per user who has logged in).\n"
           "\n"
           "A token stored by vornal_client itself can be without a uid, when the token was added\n"
           "by the user and could not be identified on the server. Such a token cannot be revoked,\n"
           "and is therefore not addressable by the delete and check endpoints.",
    .locals = "session stmt users results user token_info",
    .coroutine = [](arguments) static -> task {
        // `results` is declared outside the block so the list outlives the session it was filled
        // in.
        object results;
        session_block([&](handle session) -> object {
            object stmt = users_with_token();
            object users = all_rows(session, stmt);
            // `PyList_New` returns a new reference or NULL; `check` raises on NULL.
            results = check(PyList_New(0));
            for (const object& user : items(users)) {
                object token_info = read_stored_token(user, "username"_id, session);
                // A user whose column is set may still have no readable stored token. Such a user
                // is skipped and does not appear as an empty entry.
                if (token_info.is_none()) continue;
                // The helper is looked up on every pass, as a module global would be, so a
                // rebinding of `_to_read_local` takes effect at once.
                object to_read_local = global("_to_read_local"_id);
                append(results, call(to_read_local, user, token_info));
            }
            return object();
        });
        // This is reached only after the block returned normally, which means the list was
        // assigned.
        co_return assigned(std::move(results), "results");
    },
};

const function_spec delete_api_token{
    .name = "delete_api_token",
    .params = {exact_str("api_key_uid", "str")},
    .returns = "None",
    .doc = "Delete an API token: revoke it on the remote server, then remove it locally.\n"
           "\n"
           "A token that the server no longer knows about is removed locally too.\n"
           "\n"
           "Raises if the uid is not found in the local database.\n"
           "Raises if the server cannot be reached or returns an error.",
    .locals = "user_sub token_info e session",
    .coroutine = [](arguments a) static -> task {
        // An unknown uid raises `TokenNotFoundError` here, before the server is contacted.
        auto found = unpack<2>(call(global("_find_local_token_by_uid"_id), a[0]));
        handle user_sub = found[0], token_info = found[1];
        // The server revocation comes first. `APITokenNotFound` must precede the `Exception`
        // clause, or a token the server has already forgotten would become a
        // `ServerOperationError` and never be removed locally.
        try_except(
            [&] { return revoke(token_info); },
            except("APITokenNotFound"_id, pass),
            except("CONNECTION_ERRORS"_id, [](handle) -> object {
                raise_error("ServerUnreachableError"_id, "Cannot reach the server to revoke the token."_id);
            }),
            except(PyExc_Exception, [](handle e) -> object {
                raise_error("ServerOperationError"_id, [e] { return f_string("Server error while revoking token: ", e); });
            }));
        // Local removal runs only when revocation succeeded or found no token on the server. Any
        // other failure has already raised and leaves the local token in place.
        session_block([&](handle session) -> object {
            // The deletion is keyed by the owning user's `user_sub` (the `username` of the row),
            // not by the token uid.
            call_method(global("dao_api_token"_id), "delete"_id, user_sub, session);
            return object();
        });
        // The cached entry for that user is dropped as well, with None as the default so an absent
        // entry does not end the call with an error.
        call_method(global("TOKEN_CACHE"_id), "pop"_id, user_sub, none());
        co_return none();
    },
};

const function_spec check_api_token{
    .name = "check_api_token",
    .params = {exact_str("api_key_uid", "str")},
    .returns = "APITokenCheckResponse",
    .doc = "Check if a locally stored API token is still valid on the remote server.",
    .locals = "user_sub token_info",
    .coroutine = [](arguments a) static -> task {
        // The token is found locally first, so a uid known only to the server raises
        // `TokenNotFoundError`.
        auto found = unpack<2>(call(global("_find_local_token_by_uid"_id), a[0]));
        handle user_sub = found[0], token_info = found[1];
        // There is no `Exception` clause here, unlike the other endpoints. Server errors other
        // than an invalid key or a connection failure propagate unchanged.
        co_return try_except(
            [&] {
                object test = global("test_api_token"_id);
                call(test, user_sub, token_info);
                // A normal return from `test_api_token` counts as valid.
                return check_response(true);
            },
            except("APIKeyInvalidException"_id, [](handle) { return check_response(false); }),
            except("CONNECTION_ERRORS"_id, [](handle) -> object {
                raise_error("ServerUnreachableError"_id, "Cannot reach the server to validate the token."_id);
            }));
    },
};

// ---- the private helpers ----

const function_spec require_user_without_token{
    .name = "_require_user_without_token",
    .returns = "tuple[str, str]",
    .doc = "Return the (user_sub, server_url) of the logged-in user, for a token that is about to be stored.\n"
           "\n"
           "Raises when no user is logged in, or when that user already has a local token.",
    .locals = "user_settings session existing",
    .plain = [](arguments) static -> object {
        // The settings are read fresh on each call, so a login or logout made since the last call
        // is seen.
        object user_settings = call(global("get_user_settings"_id));
        // None and "" both count as no user.
        if (!is_true(attr(user_settings, "user_sub"_id)))
            raise_error("NoUserLoggedInError"_id, "No user is currently logged in."_id);
        if (!is_true(attr(user_settings, "server_url"_id)))
            raise_error("NoUserLoggedInError"_id, "No server URL configured."_id);
        // `existing` is assigned inside the session but tested only after the session has closed.
        object existing;
        session_block([&](handle session) -> object {
            existing = read_stored_token(user_settings, "user_sub"_id, session);
            return object();
        });
        // Any stored token, even one without a uid, blocks creation. The user must delete it
        // first.
        if (!assigned(existing, "existing").is_none())
            raise_error("UserAlreadyHasTokenError"_id, [&] {
                return f_string("User '", attr(user_settings, "user_sub"_id),
                                "' already has a local API token. Delete it first.");
            });
        // Both attributes are read again from the settings object after the checks, in the order
        // of the returned tuple.
        object user_sub = attr(user_settings, "user_sub"_id);
        object server_url = attr(user_settings, "server_url"_id);
        // `PyTuple_Pack` adds its own references to both items, and `check` raises if the tuple
        // could not be made.
        return check(PyTuple_Pack(2, user_sub.ptr(), server_url.ptr()));
    },
};

const function_spec find_local_token_by_uid{
    .name = "_find_local_token_by_uid",
    .params = {exact_str("api_key_uid", "str")},
    .returns = "tuple[str, APIKeyInfo]",
    .doc = "Return the (user_sub, token info) of the token with the given uid in the local database.\n"
           "\n"
           "Raises when no local token has that uid, also when the server does have such a token.",
    .locals = "session stmt user token_info",
    .plain = [](arguments a) static -> object {
        handle api_key_uid = a[0];
        object found = session_block([&](handle session) -> object {
            object stmt = users_with_token();
            // Every user with a token column is scanned and each stored token is read, so the cost
            // grows with the number of users.
            for (const object& user : items(all_rows(session, stmt))) {
                object token_info = read_stored_token(user, "username"_id, session);
                // Tokens without a uid never compare equal to the given string, so they cannot be
                // addressed here. The first matching user wins.
                if (token_info.is_none() || !equals(attr(token_info, "uid"_id), api_key_uid)) continue;
                object user_sub = attr(user, "username"_id);
                return check(PyTuple_Pack(2, user_sub.ptr(), token_info.ptr()));
            }
            // An empty object signals no match to the code after the session.
            return object();
        });
        // The search does not fall back to the server, so a uid the server knows but the local
        // store lacks is still refused.
        if (found) return found;
        raise_error("TokenNotFoundError"_id,
                    [&] { return f_string("No local token found with uid '", api_key_uid, "'."); });
    },
};

const function_spec to_read_local{
    .name = "_to_read_local",
    .params = {unchecked("user", "Users"), unchecked("token_info", "APIKeyInfo")},
    .returns = "APITokenReadLocal",
    .plain = [](arguments a) static -> object {
        handle user = a[0], token_info = a[1];
        object read_model = global("APITokenReadLocal"_id);
        // `user_sub` is the row's `username`, the same key under which the token was read.
        object user_sub = attr(user, "username"_id);
        // The first name is formatted before the last name is read.
        object first_name = f_string("", attr(user, "firstname"_id));
        object last_name = attr(user, "lastname"_id);
        // For example, firstname "Ada" and lastname "Byron" give "Ada Byron".
        object user_name = f_string("", first_name, " ", last_name);
        object api_key_name = attr(token_info, "name"_id);
        object api_key_uid = attr(token_info, "uid"_id);
        // The URL is the one stored with the token at creation, not the one in the current
        // settings.
        object server_url = attr(token_info, "server_url"_id);
        return call_kw(read_model, keywords<"user_sub", "user_name", "api_key_name", "api_key_uid", "server_url">(),
                       user_sub, user_name, api_key_name, api_key_uid, server_url);
    },
};

void statements(module_builder& m) {
    // The imports run once, in this order, when the module is initialised; a failing import makes
    // the module import fail.
    m.from("typing", {"List"});
    m.from("sqlalchemy", {"select"});
    m.from("vornal_api.app.exceptions.auth.general_handler", {"NoUserLoggedInError"});
    m.from("vornal_api.app.exceptions.auth.local.keychits_handler", {"TokenNotFoundError", "UserAlreadyHasTokenError"});
    m.from("vornal_api.app.exceptions.general_handler", {"ServerOperationError", "ServerUnreachableError"});
    m.from("vornal_api.app.schemas.auth.local.keychits",
           {"APITokenCheckResponse", "APITokenCreateResponse", "APITokenReadLocal"});
    m.from("vornal_client.exceptions", {"APIKeyInvalidException"});
    m.from("vornal_client.local.dao.api_token", {"dao_api_token"});
    m.from("vornal_client.local.database", {"get_db_session_context"});
    m.from("vornal_client.local.model", {"Users"});
    m.from("vornal_client.local.models.keychits", {"APIKeyInfo"});
    m.from("vornal_client.remote.keychits", {"TOKEN_CACHE", "generate_token_name", "store_API_token", "test_api_token"});
    m.from("vornal_client.remote.endpoints.keychits", {"api_token_create", "api_token_delete"});
    m.from("vornal_client.remote.errors", {"CONNECTION_ERRORS"});
    m.from("vornal_client.remote.errors.keychits", {"APITokenNotFound"});
    m.from("vornal_client.settings.user_settings", {"get_user_settings"});

    // Each `.name` becomes a module global, and the bodies find `_require_user_without_token`,
    // `_find_local_token_by_uid` and `_to_read_local` by those names at call time. Renaming one
    // spec breaks its callers.
    m.def(create_api_token);
    m.def(list_keychits);
    m.def(delete_api_token);
    m.def(check_api_token);
    m.def(require_user_without_token);
    m.def(find_local_token_by_uid);
    m.def(to_read_local);
}

const module_info keychits{
    .name = "vornal_api.python_api.auth.local.keychits",
    .short_name = "keychits",
    .source = "src/vornal_api/python_api/auth/local/keychits",
    .statements = statements,
};

}  // namespace

// Python looks for `PyInit_<last name component>` when importing an extension, so this name must
// match `short_name`.
PyMODINIT_FUNC PyInit_keychits() { return define_module(keychits); }
