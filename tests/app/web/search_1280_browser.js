// Files and Contacts searched at 1280 px; search_views.js says what is checked.
'use strict';

require('./search_views')([1280]);
