// The bodies of `Database.query` and the view methods. Each calls one operation of the database
// object and builds its Python result under the interpreter lock at completion.
#pragma once

#include <string>

#include "bodies.h"
#include "query/query.h"
#include "views/view_definition.h"

namespace vessik::py {

Body query_body(DbHandle db, std::string ns, Query query);
Body create_view_body(DbHandle db, ViewDefinition definition);
Body refresh_view_body(DbHandle db, std::string name);
Body query_view_body(DbHandle db, std::string name);
Body delete_view_body(DbHandle db, std::string name);
Body list_views_body(DbHandle db);

}  // namespace vessik::py
