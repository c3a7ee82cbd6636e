start transaction; select a from t; commit work flush; rollback work;
select * from t where a like 'x%' -- note
