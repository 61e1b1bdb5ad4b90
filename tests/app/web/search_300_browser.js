// Files and Contacts searched at 300 px; search_views.js says what is checked.
'use strict';

require('./search_views')([300]);
