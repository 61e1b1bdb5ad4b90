// Files and Contacts searched at 390 px; search_views.js says what is checked.
'use strict';

require('./search_views')([390]);
